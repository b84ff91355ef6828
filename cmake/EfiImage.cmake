# add_efi_image(Name APPLICATION|DRIVER [DWARF] [DEFAULT_BASE] [CONVERSIONS <letters...>] SOURCES ...)
# One UEFI image: its own sources, the kit, the entry that its kind needs, and the kit's
# formatter with the conversions the image uses (for instance `CONVERSIONS s` for %s alone;
# a bare CONVERSIONS for none; without the keyword, every conversion). "%%" always works; a
# conversion left out is written out as it stands and takes no argument. DWARF keeps debug
# information of the image's own sources in the image itself, as a provider's author does so
# that the rig can name its functions. DEFAULT_BASE links the image at lld-link's own base
# (0x400000, or 0x140000000 for 64-bit code) instead of 0, as a provider linked without /base
# is: its DWARF addresses then hold that base.
#
# With EFI_DEBUG_IMAGES on, every image is built with debug information, kept in a full copy
# beside it (Name.debug.efi); the image itself is that copy stripped of it.
# DWARF that names sources relative to the source tree, so that a rebuild in another folder is
# byte for byte the same.
set(EFI_DWARF_FLAGS -g -gdwarf -fno-omit-frame-pointer -fdebug-prefix-map=${PROJECT_SOURCE_DIR}/= -fdebug-compilation-dir=.)
option(EFI_DEBUG_IMAGES "every image with DWARF debug information in a copy beside it" OFF)
if(EFI_DEBUG_IMAGES)
  find_program(EFI_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 REQUIRED)
  # The kit's objects too: a crash in them is named as well.
  add_compile_options(${EFI_DWARF_FLAGS})
endif()

function(add_efi_image Name)
  cmake_parse_arguments(PARSE_ARGV 1 IMAGE "APPLICATION;DRIVER;DWARF;DEFAULT_BASE" "" "CONVERSIONS;SOURCES")
  if(IMAGE_APPLICATION)
    set(Entry kit-application)
    set(Subsystem efi_application)
    set(Kind application)
  elseif(IMAGE_DRIVER)
    set(Entry kit-driver)
    set(Subsystem efi_boot_service_driver)
    set(Kind driver)
  else()
    message(FATAL_ERROR "add_efi_image(${Name}): say APPLICATION or DRIVER")
  endif()
  if(IMAGE_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_efi_image(${Name}): unexpected arguments: ${IMAGE_UNPARSED_ARGUMENTS}")
  endif()

  # The formatter with the image's conversions, compiled once per set of them and linked into
  # every image that declares the same set. Which letters exist is the formatter's to say:
  # an unknown one stops its compilation.
  if(DEFINED IMAGE_CONVERSIONS OR "CONVERSIONS" IN_LIST IMAGE_KEYWORDS_MISSING_VALUES)
    foreach(Letter IN LISTS IMAGE_CONVERSIONS)
      if(NOT Letter MATCHES "^[A-Za-z]$")
        message(FATAL_ERROR "add_efi_image(${Name}): CONVERSIONS takes single letters, not '${Letter}'")
      endif()
    endforeach()
    list(JOIN IMAGE_CONVERSIONS "" Letters)
    set(Format kit-print-format-only-${Letters})
    set(Conversions "\"${Letters}\"")
  else()
    set(Format kit-print-format-all)
    set(Conversions PRINT_CONVERSION_LETTERS)   # the formatter's own list: all of them
  endif()
  if(NOT TARGET ${Format})
    add_library(${Format} OBJECT ${PROJECT_SOURCE_DIR}/kit/PrintFormat.cpp)
    target_link_libraries(${Format} PRIVATE kit)
    # Given in either case: the formatter refuses to compile without it.
    target_compile_definitions(${Format} PRIVATE KIT_PRINT_CONVERSIONS=${Conversions})
  endif()

  add_executable(${Name} ${IMAGE_SOURCES})
  # For the image manifest: the rig and the tests find every image through it.
  set_property(GLOBAL APPEND PROPERTY EFI_IMAGES "${Name} ${Kind}")
  set_target_properties(${Name} PROPERTIES SUFFIX .efi)
  target_link_libraries(${Name} PRIVATE ${Entry} kit ${Format})
  target_link_options(${Name} PRIVATE /subsystem:${Subsystem} /entry:efi_main)
  if(NOT IMAGE_DEFAULT_BASE)
    target_link_options(${Name} PRIVATE /base:0)
  endif()
  if(EFI_SET_PE_MACHINE)
    # A step of the link that CMake does not see as an input of it.
    set_property(TARGET ${Name} APPEND PROPERTY LINK_DEPENDS ${EFI_SET_PE_MACHINE})
  endif()
  if(IMAGE_DWARF OR EFI_DEBUG_IMAGES)
    target_compile_options(${Name} PRIVATE ${EFI_DWARF_FLAGS})
    target_link_options(${Name} PRIVATE /debug:dwarf)
  endif()
  if(EFI_DEBUG_IMAGES AND NOT IMAGE_DWARF)
    add_custom_command(TARGET ${Name} POST_BUILD
      COMMAND ${EFI_OBJCOPY} $<TARGET_FILE:${Name}> $<TARGET_FILE_DIR:${Name}>/${Name}.debug.efi
      COMMAND ${EFI_OBJCOPY} --strip-all $<TARGET_FILE:${Name}>
      VERBATIM)
  endif()
endfunction()

# A copy left by an earlier debug build names code that no longer runs. Turning the option
# off configures the build again, so this is the time to remove them, not after every link.
if(NOT EFI_DEBUG_IMAGES)
  file(GLOB_RECURSE EFI_STALE_DEBUG_COPIES ${PROJECT_BINARY_DIR}/*.debug.efi)
  if(EFI_STALE_DEBUG_COPIES)
    file(REMOVE ${EFI_STALE_DEBUG_COPIES})
  endif()
endif()

# write_efi_image_manifest(): <build>/images.txt, a line per image: its name, its kind
# (application or driver) and its path. The one place that says where each image lands.
# Installed, the images lie side by side in EFI_IMAGE_INSTALL_DIR with a manifest of their
# own, whose paths are relative to it.
set(EFI_IMAGE_INSTALL_DIR lib/${EFI_ARCH} CACHE STRING "where cmake --install puts the images")
function(write_efi_image_manifest)
  get_property(Images GLOBAL PROPERTY EFI_IMAGES)
  set(Manifest "")
  set(Installed "")
  foreach(Image IN LISTS Images)
    string(REPLACE " " ";" Fields "${Image}")
    list(GET Fields 0 Name)
    list(GET Fields 1 Kind)
    string(APPEND Manifest "${Name} ${Kind} $<TARGET_FILE:${Name}>\n")
    string(APPEND Installed "${Name} ${Kind} $<TARGET_FILE_NAME:${Name}>\n")
    install(FILES $<TARGET_FILE:${Name}> DESTINATION ${EFI_IMAGE_INSTALL_DIR})
    install(FILES $<TARGET_FILE_DIR:${Name}>/${Name}.debug.efi DESTINATION ${EFI_IMAGE_INSTALL_DIR}
            OPTIONAL)
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/images.txt CONTENT "${Manifest}")
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/images.installed.txt CONTENT "${Installed}")
  install(FILES ${PROJECT_BINARY_DIR}/images.installed.txt DESTINATION ${EFI_IMAGE_INSTALL_DIR}
          RENAME images.txt)
endfunction()
