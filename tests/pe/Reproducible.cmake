# Builds the cross tree of one architecture from scratch twice, in folders of different
# names and lengths, and compares every image byte for byte: a path, a time or a random
# value that leaks into an image shows up here.
#   cmake -DSOURCE_DIR=<source> -DWORK_DIR=<scratch> -DARCH=<arch> -DGENERATOR=<generator>
#         -P Reproducible.cmake
set(Trees a second-tree)
# Two test runs in one build tree would remove each other's builds: the second waits.
file(LOCK ${WORK_DIR}.lock GUARD PROCESS TIMEOUT 600 RESULT_VARIABLE Locked)
if(NOT Locked EQUAL 0)
  message(FATAL_ERROR "cannot lock ${WORK_DIR}.lock: ${Locked}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})

foreach(Tree IN LISTS Trees)
  set(Dir ${WORK_DIR}/${Tree})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${Dir} -G ${GENERATOR}
            -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/${ARCH}.cmake
    RESULT_VARIABLE Status OUTPUT_VARIABLE Log ERROR_VARIABLE Log)
  if(Status EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${Dir} --parallel
      RESULT_VARIABLE Status OUTPUT_VARIABLE Log ERROR_VARIABLE Log)
  endif()
  if(NOT Status EQUAL 0)
    message(FATAL_ERROR "cross build in ${Dir} failed:\n${Log}")
  endif()
  file(GLOB_RECURSE Images_${Tree} RELATIVE ${Dir} ${Dir}/*.efi)
  list(FILTER Images_${Tree} EXCLUDE REGEX "(^|/)CMakeFiles/")
  list(SORT Images_${Tree})
endforeach()

if(NOT Images_a)
  message(FATAL_ERROR "the cross build produced no .efi images in ${WORK_DIR}/a")
endif()
if(NOT Images_a STREQUAL Images_second-tree)
  message(FATAL_ERROR "the two builds produced different images:\n  a: ${Images_a}\n  second-tree: ${Images_second-tree}")
endif()

set(Differ "")
foreach(Image IN LISTS Images_a)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/a/${Image} ${WORK_DIR}/second-tree/${Image}
    RESULT_VARIABLE Status)
  if(Status EQUAL 0)
    file(SHA256 ${WORK_DIR}/a/${Image} Hash)
    message(STATUS "same: ${Image} ${Hash}")
  else()
    list(APPEND Differ ${Image})
  endif()
endforeach()
if(Differ)
  message(FATAL_ERROR "rebuilds differ (kept in ${WORK_DIR} for comparison): ${Differ}")
endif()
list(LENGTH Images_a Count)
message(STATUS "${Count} images byte-identical")
file(REMOVE_RECURSE ${WORK_DIR})
