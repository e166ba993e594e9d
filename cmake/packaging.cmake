# The Debian package of one build: the plug-in, the host programs and examples.
#
#   /usr/lib/zemp/plugins/zemp.so   the plug-in, in the directory a host loads
#                                   plug-ins from
#   /usr/bin/zemp-host, zemp-sim    the reference host and the plant simulator
#   /usr/bin/zemp-blob              decodes a published or stored blob
#   /usr/share/zemp/examples/       a site configuration and a simulator scenario
#
# `cpack --config CPackConfig.cmake` in a build directory (scripts/package does
# it for a preset) writes zemp_<version>_<architecture>.deb. The architecture is
# the target's, named from the build's library architecture, so that the armhf
# cross build is packaged as armhf and not as the build machine's.

set(ZEMP_INSTALL_PLUGINDIR lib/zemp/plugins CACHE STRING "Where zemp.so is installed, below the prefix")
set(ZEMP_INSTALL_EXAMPLEDIR share/zemp/examples CACHE STRING "Where the examples are installed, below the prefix")

install(TARGETS zemp LIBRARY DESTINATION ${ZEMP_INSTALL_PLUGINDIR})
foreach(program zemp-host zemp-sim zemp-blob)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin)
  endif()
endforeach()
install(FILES
  ${CMAKE_CURRENT_LIST_DIR}/../packaging/examples/zemp-host.json
  ${CMAKE_CURRENT_LIST_DIR}/../packaging/examples/scenario.json
  DESTINATION ${ZEMP_INSTALL_EXAMPLEDIR})

# Debian's name for the target's architecture.
set(zemp_deb_arch_of_x86_64-linux-gnu amd64)
set(zemp_deb_arch_of_i386-linux-gnu i386)
set(zemp_deb_arch_of_arm-linux-gnueabihf armhf)
set(zemp_deb_arch_of_arm-linux-gnueabi armel)
set(zemp_deb_arch_of_aarch64-linux-gnu arm64)
set(ZEMP_DEB_ARCHITECTURE "${zemp_deb_arch_of_${CMAKE_LIBRARY_ARCHITECTURE}}" CACHE STRING
    "Debian architecture of the package (empty: from the library architecture)")
if(NOT ZEMP_DEB_ARCHITECTURE AND NOT CMAKE_CROSSCOMPILING)
  # A native build on a machine this table does not know: dpkg tells.
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE ZEMP_DEB_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT ZEMP_DEB_ARCHITECTURE)
  message(WARNING "No Debian architecture for '${CMAKE_LIBRARY_ARCHITECTURE}': set ZEMP_DEB_ARCHITECTURE to package this build")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zemp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "zemp developers <dev@zemp.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Driver plug-in for the DC power plant of a telecom site")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "zemp.so polls the plant's monitoring unit over a serial line and hands the"
  "AC distribution, DC distribution and rectifier telemetry and alarms to its"
  "host. zemp-host loads it and polls a serial port or the built-in plant"
  "simulator; zemp-sim plays the monitoring unit on a pseudo-terminal;"
  "zemp-blob decodes a published or stored blob for a person.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ZEMP_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs and the plug-in need, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
