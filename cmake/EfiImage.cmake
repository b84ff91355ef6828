# add_efi_image(Name APPLICATION|DRIVER [CONVERSIONS <letters...>] SOURCES ...)
# One UEFI image: its own sources, the kit, the entry that its kind needs, and the kit's
# formatter with the conversions the image uses (for instance `CONVERSIONS s` for %s alone;
# a bare CONVERSIONS for none; without the keyword, every conversion). "%%" always works; a
# conversion left out is written out as it stands and takes no argument.
function(add_efi_image Name)
  cmake_parse_arguments(PARSE_ARGV 1 IMAGE "APPLICATION;DRIVER" "" "CONVERSIONS;SOURCES")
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

  # The formatter, compiled for this image alone. Which letters exist is the formatter's to
  # say: an unknown one stops its compilation.
  add_library(${Name}-print-format OBJECT ${PROJECT_SOURCE_DIR}/kit/PrintFormat.cpp)
  target_link_libraries(${Name}-print-format PRIVATE kit)
  if(DEFINED IMAGE_CONVERSIONS OR "CONVERSIONS" IN_LIST IMAGE_KEYWORDS_MISSING_VALUES)
    foreach(Letter IN LISTS IMAGE_CONVERSIONS)
      if(NOT Letter MATCHES "^[A-Za-z]$")
        message(FATAL_ERROR "add_efi_image(${Name}): CONVERSIONS takes single letters, not '${Letter}'")
      endif()
    endforeach()
    list(JOIN IMAGE_CONVERSIONS "" Letters)
    set(Conversions "\"${Letters}\"")
  else()
    set(Conversions PRINT_CONVERSION_LETTERS)   # the formatter's own list: all of them
  endif()
  # Given in either case: the formatter refuses to compile without it.
  target_compile_definitions(${Name}-print-format PRIVATE KIT_PRINT_CONVERSIONS=${Conversions})

  add_executable(${Name} ${IMAGE_SOURCES})
  # For the image manifest: the rig and the tests find every image through it.
  set_property(GLOBAL APPEND PROPERTY EFI_IMAGES "${Name} ${Kind}")
  set_target_properties(${Name} PROPERTIES SUFFIX .efi)
  target_link_libraries(${Name} PRIVATE ${Entry} kit ${Name}-print-format)
  target_link_options(${Name} PRIVATE /subsystem:${Subsystem} /entry:efi_main)
endfunction()

# write_efi_image_manifest(): <build>/images.txt, a line per image: its name, its kind
# (application or driver) and its path. The one place that says where each image lands.
function(write_efi_image_manifest)
  get_property(Images GLOBAL PROPERTY EFI_IMAGES)
  set(Manifest "")
  foreach(Image IN LISTS Images)
    string(REPLACE " " ";" Fields "${Image}")
    list(GET Fields 0 Name)
    list(GET Fields 1 Kind)
    string(APPEND Manifest "${Name} ${Kind} $<TARGET_FILE:${Name}>\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/images.txt CONTENT "${Manifest}")
endfunction()
