set(EFI_ARCH x64)
include(${CMAKE_CURRENT_LIST_DIR}/EfiToolchain.cmake)
