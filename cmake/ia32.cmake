set(EFI_ARCH ia32)
include(${CMAKE_CURRENT_LIST_DIR}/EfiToolchain.cmake)
