set(EFI_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/EfiToolchain.cmake)
