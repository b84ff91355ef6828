# add_efi_image(Name SUBSYSTEM efi_application|efi_boot_service_driver SOURCES ...)
# One UEFI image: its own sources, the kit, and the entry that its subsystem needs.
function(add_efi_image Name)
  cmake_parse_arguments(PARSE_ARGV 1 IMAGE "" "SUBSYSTEM;ENTRY" "SOURCES")
  add_executable(${Name} ${IMAGE_SOURCES})
  set_target_properties(${Name} PROPERTIES SUFFIX .efi)
  target_link_libraries(${Name} PRIVATE kit)
  target_link_options(${Name} PRIVATE /subsystem:${IMAGE_SUBSYSTEM} /entry:${IMAGE_ENTRY})
endfunction()
