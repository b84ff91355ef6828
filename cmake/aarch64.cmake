set(EFI_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/EfiToolchain.cmake)
