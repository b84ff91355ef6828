# Runs pecheck on the images of one architecture: every application (the probe, the
# checker) as an application, every provider as a driver. A missing application or an empty
# provider folder fails, so a broken or moved image build cannot pass as nothing to check.
#   cmake -DPECHECK=<pecheck> -DIMAGE_DIR=<build>/<arch> -DARCH=<arch> -P CheckImages.cmake
set(Applications "")
foreach(Application Brisel Print9Check)
  set(Image ${IMAGE_DIR}/AppPkg/Applications/${Application}/${Application}.efi)
  if(NOT EXISTS ${Image})
    message(FATAL_ERROR "application image missing: ${Image} (build the efi-${ARCH} target first)")
  endif()
  list(APPEND Applications ${Image})
endforeach()
file(GLOB Providers ${IMAGE_DIR}/providers/*.efi)
if(NOT Providers)
  message(FATAL_ERROR "no provider images in ${IMAGE_DIR}/providers (build the efi-${ARCH} target first)")
endif()

execute_process(COMMAND ${PECHECK} --machine ${ARCH} --subsystem application ${Applications}
  RESULT_VARIABLE ApplicationStatus)
execute_process(COMMAND ${PECHECK} --machine ${ARCH} --subsystem driver ${Providers}
  RESULT_VARIABLE DriverStatus)
if(NOT ApplicationStatus EQUAL 0 OR NOT DriverStatus EQUAL 0)
  message(FATAL_ERROR "${ARCH} images break the rules above")
endif()
