# The Debian package of the product: `cpack -G DEB` (or the `package` target)
# in a product build, scripts/package for the whole way from the sources.
#
# It holds what an installation on a Linux host consists of: the application
# bundle where the self-install puts it (/Library/ZedeVIV/ZedeVIV.app, named
# by the link /Applications/ZedeVIV.app; its rules are in app/), the
# stand-ins of the platform tools in PELM_LINUX_TOOLS_DIR (linux-host/programs),
# and the boot unit that `zedeviv install` enables. Its maintainer scripts
# (packaging/) install and remove the machine service by running the
# installed `zedeviv install` and `zedeviv uninstall`.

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
      TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS package)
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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zedeviv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ZedeVIV)
set(CPACK_PACKAGE_CONTACT "ZedeVIV developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ZedeVIV endpoint agent")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "ZedeVIV endpoint agent\n"
  " Enrols this computer with a management backend and keeps a privileged\n"
  " machine service connected to it: remote-control sessions, monitoring and\n"
  " management tasks, accessibility queries and a small launcher window.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries come from dpkg-shlibdeps; the QML modules and the Qt
# platform plugins are loaded at run time, where it cannot see them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "qml6-module-qtqml, qml6-module-qtqml-workerscript, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-shapes, qml6-module-qtquick-templates, qml6-module-qtquick-window, qt6-qpa-plugins")
# What the product runs when the host has it: systemd for the boot unit and
# logind, pkexec for the administrator prompt, nft for the firewall report,
# sysctl for the system version.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd, pkexec, nftables, procps")
# The maintainer scripts, copied into the build tree: a package is made from
# the build tree alone.
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${script} ${CMAKE_BINARY_DIR}/packaging/${script}
    COPYONLY)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The executables are installed stripped; their debug information goes into
# zedeviv-dbgsym (a .ddeb beside the package).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# Everything is installed by absolute path, which cpack must put under its
# staging directory (DESTDIR), never into this machine's own /.
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_INSTALL_PREFIX /)
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)
