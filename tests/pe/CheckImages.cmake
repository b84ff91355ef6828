# Runs pecheck on the images of one architecture as the build's manifest lists them: each
# application as an application, each driver as a driver. A missing manifest, an empty one or
# a listed image that is not there fails, so a broken or moved build cannot pass as nothing
# to check.
#   cmake -DPECHECK=<pecheck> -DIMAGE_DIR=<build>/<arch> -DARCH=<arch> -P CheckImages.cmake
set(Manifest ${IMAGE_DIR}/images.txt)
if(NOT EXISTS ${Manifest})
  message(FATAL_ERROR "no image manifest: ${Manifest} (build the efi-${ARCH} target first)")
endif()
file(STRINGS ${Manifest} Lines)
set(application "")
set(driver "")
foreach(Line IN LISTS Lines)
  if(NOT Line MATCHES "^([^ ]+) (application|driver) (.+)$")
    message(FATAL_ERROR "${Manifest}: not an image line: ${Line}")
  endif()
  if(NOT EXISTS "${CMAKE_MATCH_3}")
    message(FATAL_ERROR "${CMAKE_MATCH_1} is listed but missing: ${CMAKE_MATCH_3}")
  endif()
  list(APPEND ${CMAKE_MATCH_2} "${CMAKE_MATCH_3}")
endforeach()
if(NOT application OR NOT driver)
  message(FATAL_ERROR "${Manifest} lists no application or no driver")
endif()

set(Failed "")
foreach(Kind application driver)
  execute_process(COMMAND ${PECHECK} --machine ${ARCH} --subsystem ${Kind} ${${Kind}}
    RESULT_VARIABLE Status)
  if(NOT Status EQUAL 0)
    list(APPEND Failed ${Kind})
  endif()
endforeach()
if(Failed)
  message(FATAL_ERROR "${ARCH} images break the rules above (${Failed})")
endif()
