# cmake --install: the brisel script in bin/, and in lib/brisel beside it what the script runs:
# the rig and the files it reads from the source tree, the built images with the PE checker
# (in the layout of a build folder, so the rig finds them as it does there) and the package
# lists that the installed tool checks at start. The README, the man page and the bash
# completion where Debian keeps them.
include(GNUInstallDirs)
install(PROGRAMS brisel DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY rig/ DESTINATION ${BRISEL_INSTALL_DIR}/rig
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
install(FILES VERSION DESTINATION ${BRISEL_INSTALL_DIR})
# Read by the rig where they lie in the source tree.
foreach(Read IN ITEMS kit/EfiStatus.def AppPkg/Applications/Print9Check/CheckLines.def
    AppPkg/Applications/ProbeHarness/HarnessWords.def)
  get_filename_component(Folder ${Read} DIRECTORY)
  install(FILES ${Read} DESTINATION ${BRISEL_INSTALL_DIR}/${Folder})
endforeach()
install(FILES tools/packages.txt tools/build-packages.txt tools/recommended-packages.txt
              tools/test-packages.txt
        DESTINATION ${BRISEL_INSTALL_DIR}/tools)
install(TARGETS pecheck-unsanitized DESTINATION ${BRISEL_IMAGE_INSTALL_DIR}/tools/pecheck)
# Each architecture's build installs its own images.
foreach(Arch IN LISTS EFI_ARCHES)
  install(SCRIPT ${PROJECT_BINARY_DIR}/${Arch}/cmake_install.cmake)
endforeach()

# The man page and the bash completion, made from the command line's definitions.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
file(GLOB_RECURSE CommandLineSources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/rig/*.py)
set(ManPage ${PROJECT_BINARY_DIR}/doc/brisel.1.gz)
set(Completion ${PROJECT_BINARY_DIR}/doc/brisel.bash-completion)
add_custom_command(OUTPUT ${ManPage} ${Completion}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/cli_docs.py man ${ManPage}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/cli_docs.py completion ${Completion}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/cli_docs.py ${CommandLineSources}
  VERBATIM)
add_custom_target(command-line-docs ALL DEPENDS ${ManPage} ${Completion})
install(FILES ${ManPage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${Completion} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        RENAME brisel)
set(BRISEL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/brisel)
install(FILES README.md tools/copyright DESTINATION ${BRISEL_DOC_DIR})
