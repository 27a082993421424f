# The Debian package of the product: `cpack -G DEB` (or the `package` target)
# in a product build, scripts/package for the whole way from the sources.
#
# It holds what an installation on a Linux host consists of, in the places
# Debian has for them: the application bundle in /usr/lib/zedeviv (dpkg's
# copy, which nothing changes), the stand-ins of the platform tools in
# PELM_LINUX_TOOLS_DIR (linux-host/programs), the boot unit that
# `zedeviv install` enables, `zedeviv` on the PATH (/usr/bin/zedeviv, a link
# to the bundle that runs) with its manual page made from its help, the
# copyright, the changelog and lintian's overrides. Its maintainer scripts (packaging/) put the bundle where the
# machine service runs it from (/Library/ZedeVIV/ZedeVIV.app, named by the
# link /Applications/ZedeVIV.app; a bundle that updated itself to a newer
# version is kept), install and remove the machine service by running the
# installed `zedeviv install` and `zedeviv uninstall`, and remove what the
# service and its self-update wrote.

if(BUILD_TESTING OR PELM_TEST_HOOKS)
  # A package must never carry the test hooks: a build with them has no
  # package. Its package test takes the product build's instead.
  if(BUILD_TESTING AND PELM_PRODUCT_ZEDEVIV)
    get_filename_component(PELM_PRODUCT_BUILD_DIR ${PELM_PRODUCT_ZEDEVIV} DIRECTORY)
    get_filename_component(PELM_PRODUCT_BUILD_DIR ${PELM_PRODUCT_BUILD_DIR} DIRECTORY)
    add_test(NAME debian_package_test
      COMMAND ${CMAKE_SOURCE_DIR}/packaging/tests/package_test ${PELM_PRODUCT_BUILD_DIR}
              ${CMAKE_BINARY_DIR})
    set_tests_properties(debian_package_test PROPERTIES
      TIMEOUT 900 SKIP_RETURN_CODE 77 LABELS package)
    # The README's installation without the package, its enrolment with a
    # token and its removal, as written, in a throwaway root.
    add_test(NAME install_without_package_test
      COMMAND ${CMAKE_SOURCE_DIR}/packaging/tests/install_test ${PELM_PRODUCT_BUILD_DIR})
    set_tests_properties(install_without_package_test PROPERTIES
      TIMEOUT 600 SKIP_RETURN_CODE 77 LABELS package)
  endif()
  return()
endif()

# Directories the installation makes are root's and 0755 whatever the umask
# of the build: the machine service refuses an executable under a directory
# that others may write.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The boot unit, as `zedeviv install` writes it for the tools of this build.
configure_file(${CMAKE_SOURCE_DIR}/packaging/zedeviv.service.in
  ${CMAKE_BINARY_DIR}/packaging/zedeviv.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/zedeviv.service
  DESTINATION /lib/systemd/system PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The documents Debian asks of every package: the copyright and, for a
# package that is its own upstream, changelog.gz (compressed reproducibly:
# no name, no time stamp), dated by the commit it is built from.
set(PELM_PACKAGE_MAINTAINER "ZedeVIV developers <developers@zedeviv.example>")
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%cD
  OUTPUT_VARIABLE PELM_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE pelm_git_date ERROR_QUIET)
if(NOT pelm_git_date EQUAL 0 OR PELM_CHANGELOG_DATE STREQUAL "")
  string(TIMESTAMP PELM_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog
  @ONLY)
execute_process(COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/packaging/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DESTINATION /usr/share/doc/zedeviv PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The desktop entry through which KDE Plasma's KWin grants the agents'
# executable its screen cast and fake input (and nothing else).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/zedeviv-kwin.desktop
  DESTINATION /usr/share/applications PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
  DESTINATION /usr/share/lintian/overrides RENAME zedeviv
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# `zedeviv` on the PATH: the executable of the bundle that runs, which the
# maintainer scripts put in place (and the self-update replaces).
file(CREATE_LINK /Applications/ZedeVIV.app/Contents/MacOS/zedeviv
  ${CMAKE_BINARY_DIR}/packaging/zedeviv SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/zedeviv DESTINATION /usr/bin)

# Its manual page, zedeviv(1), made from its help when it is built (and
# dated by the commit, as the changelog is).
find_program(PELM_HELP2MAN help2man REQUIRED)
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
  OUTPUT_VARIABLE pelm_commit_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(pelm_manpage ${CMAKE_BINARY_DIR}/packaging/zedeviv.1.gz)
add_custom_command(OUTPUT ${pelm_manpage}
  COMMAND ${CMAKE_COMMAND} -E env "SOURCE_DATE_EPOCH=${pelm_commit_epoch}"
          ${CMAKE_SOURCE_DIR}/packaging/make-manpage $<TARGET_FILE:zedeviv> ${PROJECT_VERSION}
          ${pelm_manpage}
  DEPENDS zedeviv ${CMAKE_SOURCE_DIR}/packaging/make-manpage
  COMMENT "Making the manual page zedeviv(1) from zedeviv --help" VERBATIM)
add_custom_target(zedeviv_manpage ALL DEPENDS ${pelm_manpage})
install(FILES ${pelm_manpage} DESTINATION /usr/share/man/man1
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zedeviv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ZedeVIV)
set(CPACK_PACKAGE_CONTACT "${PELM_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PELM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "endpoint agent for remote monitoring and management")
# The extended description, one text (CPack writes the summary above it).
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Enrols this computer with a tenant of a management backend and keeps a\n"
  "privileged machine service connected to it. Through it an operator can\n"
  "take remote control of a desktop session (with the consent of the person\n"
  "at the computer, or an unattended-access password), run reports, shell\n"
  "commands and system actions, and query the accessibility tree of the\n"
  "running applications. A small launcher window shows the Computer ID and\n"
  "asks for consent. The service updates itself from packages the backend\n"
  "offers.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries come from dpkg-shlibdeps; the QML modules and the Qt
# platform plugins are loaded at run time, where it cannot see them: the
# xcb and offscreen plugins (qt6-qpa-plugins) and, for the windows of a
# Wayland desktop, the Wayland one (qt6-wayland).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "qml6-module-qtqml, qml6-module-qtqml-workerscript, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-shapes, qml6-module-qtquick-templates, qml6-module-qtquick-window, qt6-qpa-plugins, qt6-wayland")
# What the product runs when the host has it: systemd for the boot unit and
# logind, pkexec for the administrator prompt, sysctl for the system version.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd, pkexec, procps")
# The maintainer scripts, copied into the build tree: a package is made from
# the build tree alone.
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${script} ${CMAKE_BINARY_DIR}/packaging/${script}
    COPYONLY)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The executables are installed stripped; their debug information goes into
# zedeviv-dbgsym (a .ddeb beside the package), which packaging/dbgsym.cmake
# mends once cpack has made it: cpack lists its files in md5sums by their
# staging paths and gives it no documents (Debian's debug packages share
# those of their package).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/dbgsym.cmake)
# Everything is installed by absolute path, which cpack must put under its
# staging directory (DESTDIR), never into this machine's own /.
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_INSTALL_PREFIX /)
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)

# `cmake --install` of a product build, without a package, installs what the
# package holds and then does what the package's installation does: the
# postinst puts the bundle that runs in place (with its link in
# /Applications) and, on a computer already enrolled, installs the service.
# cpack installs into a staging directory (DESTDIR) and does none of that.
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    execute_process(COMMAND sh ${CMAKE_BINARY_DIR}/packaging/postinst configure
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")
