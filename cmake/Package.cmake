# ./brisel package: the Debian package brisel_VERSION_ARCH.deb, made by cpack from the
# install rules with the prefix /usr. It depends on what every command needs
# (tools/packages.txt) and recommends what some of them use
# (tools/recommended-packages.txt); the shared libraries of the PE checker come from
# dpkg-shlibdeps.
set(BRISEL_MAINTAINER "Brisel developers <brisel@example.org>" CACHE STRING
    "the Maintainer field of the Debian package")

function(package_list Variable File)
  file(STRINGS ${PROJECT_SOURCE_DIR}/tools/${File} Packages REGEX "[^ \t]")
  list(JOIN Packages ", " Joined)
  set(${Variable} "${Joined}" PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/${File})
endfunction()
package_list(CPACK_DEBIAN_PACKAGE_DEPENDS packages.txt)
package_list(CPACK_DEBIAN_PACKAGE_RECOMMENDS recommended-packages.txt)

# A native package's changelog, which Debian asks every package to carry; its date is
# SOURCE_DATE_EPOCH's where that is set, so a rebuild can make the same bytes.
string(TIMESTAMP ChangelogDate "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${PROJECT_BINARY_DIR}/doc/changelog
  "brisel (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Version ${PROJECT_VERSION}.\n\n"
  " -- ${BRISEL_MAINTAINER}  ${ChangelogDate}\n")
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/doc/changelog COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_BINARY_DIR}/doc/changelog.gz DESTINATION ${BRISEL_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brisel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BRISEL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Print9 probe and provider checker on UEFI firmware under QEMU")
# The summary is the first line, this the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Boots real UEFI firmware (EDK II's OVMF and AAVMF, or U-Boot)
under QEMU for IA32, X64, AArch64 and ARM, runs a probe or a conformance
checker for a Print9 protocol provider driver from its UEFI Shell, and
reports, also as JSON, JUnit or a LAVA job.")
include(CPack)
