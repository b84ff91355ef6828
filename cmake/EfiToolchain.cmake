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
# ARM: Thumb-2 code. Without -mcpu the link needs __rt_udiv for divisions; -mno-movt loads
# addresses from literal words, so their relocations are HIGHLOW (some firmware cannot
# relocate a MOVW/MOVT pair); -mfpu=none keeps to the core registers, as the target's
# default would use NEON and VFP.
set(EFI_TARGET_arm thumbv7-pc-windows-msvc)
set(EFI_MACHINE_arm arm)
set(EFI_CFLAGS_arm "-mcpu=cortex-a15 -mno-movt -mfpu=none")
# Constants share the code's read-only, executable section, except on ARM: there lld sets
# the Thumb bit on every address into executable code, a constant's address included.
set(EFI_LINK_FLAGS_ia32 /merge:.rdata=.text)
set(EFI_LINK_FLAGS_x64 /merge:.rdata=.text)
set(EFI_LINK_FLAGS_aarch64 /merge:.rdata=.text)
# UEFI loads ARM images of machine 0x1C2 (Thumb and ARM code mixed); lld writes 0x1C4
# (ARMNT), which the firmware refuses as unsupported. Set after the link.
set(EFI_PE_MACHINE_arm 0x1C2)
if(NOT EFI_TARGET_${EFI_ARCH})
  message(FATAL_ERROR "no UEFI target for architecture '${EFI_ARCH}'")
endif()

set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${EFI_TARGET_${EFI_ARCH}})
# A system of CMake's own "Generic" kind with clang++ acting for MSVC gets no depfile flags:
# without them no object depends on the headers and .def files it includes, and an edit to
# one of them rebuilds nothing.
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
set(CMAKE_LINKER lld-link)
# The compiler check cannot link a firmware image; a static library proves the compiler.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EFI_ARCH)

# Freestanding: no host headers, no host library, nothing that needs a runtime.
set(CMAKE_CXX_FLAGS_INIT "--target=${EFI_TARGET_${EFI_ARCH}} -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-stack-protector \
-fno-threadsafe-statics -ffunction-sections -fdata-sections -Oz ${EFI_CFLAGS_${EFI_ARCH}}")

# lld-link's defaults give 4 KiB sections, 512-byte file alignment, base relocations,
# DYNAMIC_BASE and NX_COMPAT. /base:0 (add_efi_image gives it) makes the firmware relocate
# the image on every load, so a relocation fault cannot hide behind a lucky load address. /timestamp:0 in place of
# the link time makes a rebuild byte-identical without the debug directory that /Brepro
# would add. Writable data stays apart from code.
set(EFI_LINK_FLAGS "/machine:${EFI_MACHINE_${EFI_ARCH}} /nodefaultlib /timestamp:0 /opt:ref ${EFI_LINK_FLAGS_${EFI_ARCH}}")
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_LINKER> ${EFI_LINK_FLAGS} <LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")
if(EFI_PE_MACHINE_${EFI_ARCH})
  # Debian's own interpreter first: a version manager's shim on PATH costs a tenth of a
  # second at every link.
  find_program(EFI_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(EFI_PYTHON NAMES python3 REQUIRED)
  # Run by every link: add_efi_image makes each image depend on it.
  set(EFI_SET_PE_MACHINE ${CMAKE_CURRENT_LIST_DIR}/SetPeMachine.py)
  list(APPEND CMAKE_CXX_LINK_EXECUTABLE
    "${EFI_PYTHON} -S ${EFI_SET_PE_MACHINE} <TARGET> ${EFI_PE_MACHINE_${EFI_ARCH}}")
endif()
