# Runs pecheck on the images of one architecture: the probe as an application, every
# provider as a driver. A missing probe or an empty provider folder fails, so a broken or
# moved image build cannot pass as nothing to check.
#   cmake -DPECHECK=<pecheck> -DIMAGE_DIR=<build>/<arch> -DARCH=<arch> -P CheckImages.cmake
set(Probe ${IMAGE_DIR}/AppPkg/Applications/Brisel/Brisel.efi)
if(NOT EXISTS ${Probe})
  message(FATAL_ERROR "probe image missing: ${Probe} (build the efi-${ARCH} target first)")
endif()
file(GLOB Providers ${IMAGE_DIR}/providers/*.efi)
if(NOT Providers)
  message(FATAL_ERROR "no provider images in ${IMAGE_DIR}/providers (build the efi-${ARCH} target first)")
endif()

execute_process(COMMAND ${PECHECK} --machine ${ARCH} --subsystem application ${Probe}
  RESULT_VARIABLE ApplicationStatus)
execute_process(COMMAND ${PECHECK} --machine ${ARCH} --subsystem driver ${Providers}
  RESULT_VARIABLE DriverStatus)
if(NOT ApplicationStatus EQUAL 0 OR NOT DriverStatus EQUAL 0)
  message(FATAL_ERROR "${ARCH} images break the rules above")
endif()
