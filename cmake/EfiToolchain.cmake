# Cross toolchain for UEFI images: clang++ for a *-windows-msvc target (PE/COFF objects
# with the UEFI calling convention of each architecture) and lld-link. EFI_ARCH is set by
# the per-architecture toolchain file that includes this one.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR ${EFI_ARCH})

# Per architecture: the clang target, lld-link's machine, and flags that keep the code to
# the registers firmware guarantees.
set(EFI_TARGET_ia32 i686-unknown-windows-msvc)
set(EFI_MACHINE_ia32 x86)
set(EFI_CFLAGS_ia32 "-mno-sse -mno-mmx")
set(EFI_TARGET_x64 x86_64-unknown-windows-msvc)
set(EFI_MACHINE_x64 x64)
set(EFI_CFLAGS_x64 "-mgeneral-regs-only")
set(EFI_TARGET_aarch64 aarch64-unknown-windows-msvc)
set(EFI_MACHINE_aarch64 arm64)
set(EFI_CFLAGS_aarch64 "-mgeneral-regs-only")
if(NOT EFI_TARGET_${EFI_ARCH})
  message(FATAL_ERROR "no UEFI target for architecture '${EFI_ARCH}'")
endif()

set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${EFI_TARGET_${EFI_ARCH}})
set(CMAKE_LINKER lld-link)
# The compiler check cannot link a firmware image; a static library proves the compiler.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EFI_ARCH)

# Freestanding: no host headers, no host library, nothing that needs a runtime.
set(CMAKE_CXX_FLAGS_INIT "--target=${EFI_TARGET_${EFI_ARCH}} -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-stack-protector \
-fno-threadsafe-statics -ffunction-sections -fdata-sections -Oz ${EFI_CFLAGS_${EFI_ARCH}}")

# lld-link's defaults give 4 KiB sections, 512-byte file alignment, base relocations,
# DYNAMIC_BASE and NX_COMPAT. /base:0 makes the firmware relocate the image on every load,
# so a relocation fault cannot hide behind a lucky load address. /timestamp:0 in place of
# the link time makes a rebuild byte-identical without the debug directory that /Brepro
# would add. Constants share the code's read-only, executable section; writable data stays
# apart.
set(EFI_LINK_FLAGS "/machine:${EFI_MACHINE_${EFI_ARCH}} /nodefaultlib /timestamp:0 /base:0 /opt:ref /merge:.rdata=.text")
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_LINKER> ${EFI_LINK_FLAGS} <LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")
