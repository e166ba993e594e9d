# The Debian package of one build: the plug-in, the host programs, the service
# that runs zemp-host on a site, and their documentation.
#
#   /usr/lib/zemp/plugins/zemp.so   the plug-in, in the directory a host loads
#                                   plug-ins from
#   /usr/bin/zemp-host, zemp-sim    the reference host and the plant simulator
#   /usr/bin/zemp-blob              decodes a published or stored blob
#   /usr/bin/zemp-scan              finds the units on a line, their addresses
#                                   and baud rates
#   /lib/systemd/system/zemp-host@.service
#                                   one plant per instance, /etc/zemp/INSTANCE.json
#   /etc/zemp/site.json.example     a site's configuration to start from (conffile)
#   /usr/share/man/man1, man8       zemp-host(8), zemp-sim(1), zemp-blob(1),
#                                   zemp-scan(1), made
#                                   from their scdoc sources at build time
#   /usr/share/doc/zemp/            copyright, changelog
#   /usr/share/zemp/examples/       a site configuration, a simulator scenario, a
#                                   site broker's bridge to a central one and
#                                   Prometheus alerting rules
#
# The maintainer scripts (packaging/debian/) create the system user zemp in group
# dialout and /var/lib/zemp, and remove /var/lib/zemp on purge only.
#
# `cpack --config CPackConfig.cmake` in a build directory (scripts/package does
# it for a preset) writes zemp_<version>_<architecture>.deb. The architecture is
# the target's, named from the build's library architecture, so that the armhf
# cross build is packaged as armhf and not as the build machine's.

set(ZEMP_INSTALL_PLUGINDIR lib/zemp/plugins CACHE STRING "Where zemp.so is installed, below the prefix")
set(ZEMP_INSTALL_EXAMPLEDIR share/zemp/examples CACHE STRING "Where the examples are installed, below the prefix")

install(TARGETS zemp LIBRARY DESTINATION ${ZEMP_INSTALL_PLUGINDIR})
foreach(program zemp-host zemp-sim zemp-blob zemp-scan)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin)
  endif()
endforeach()
install(FILES
  ${CMAKE_CURRENT_LIST_DIR}/../packaging/examples/zemp-host.json
  ${CMAKE_CURRENT_LIST_DIR}/../packaging/examples/scenario.json
  ${CMAKE_CURRENT_LIST_DIR}/../packaging/examples/mosquitto-bridge.conf
  ${CMAKE_CURRENT_LIST_DIR}/../packaging/examples/zemp-alerts.yml
  DESTINATION ${ZEMP_INSTALL_EXAMPLEDIR})

set(zemp_packaging ${CMAKE_CURRENT_LIST_DIR}/../packaging)
# Debian 12 keeps system units below /lib, and configuration below /etc whatever
# the prefix: both are absolute destinations.
install(FILES ${zemp_packaging}/systemd/zemp-host@.service DESTINATION /lib/systemd/system)
install(FILES ${zemp_packaging}/etc/site.json.example DESTINATION /etc/zemp)
install(FILES ${zemp_packaging}/debian/copyright DESTINATION share/doc/zemp)

# Manual pages and the changelog, compressed as Debian has them (gzip -9n: no
# name, no time stamp, so that a build is the same every time).
find_program(ZEMP_SCDOC scdoc)
find_program(ZEMP_GZIP gzip REQUIRED)
set(zemp_docs "")
function(zemp_gzip_doc input output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${ZEMP_GZIP} -9n -c ${input} > ${output}
    DEPENDS ${input} VERBATIM)
endfunction()
set(zemp_changelog_gz ${CMAKE_BINARY_DIR}/doc/changelog.gz)
zemp_gzip_doc(${zemp_packaging}/debian/changelog ${zemp_changelog_gz})
list(APPEND zemp_docs ${zemp_changelog_gz})
install(FILES ${zemp_changelog_gz} DESTINATION share/doc/zemp)
if(ZEMP_SCDOC)
  foreach(page zemp-host.8 zemp-sim.1 zemp-blob.1 zemp-scan.1)
    string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
    set(roff ${CMAKE_BINARY_DIR}/doc/${page})
    add_custom_command(OUTPUT ${roff}
      COMMAND ${ZEMP_SCDOC} < ${zemp_packaging}/man/${page}.scd > ${roff}
      DEPENDS ${zemp_packaging}/man/${page}.scd VERBATIM)
    zemp_gzip_doc(${roff} ${roff}.gz)
    list(APPEND zemp_docs ${roff}.gz)
    install(FILES ${roff}.gz DESTINATION share/man/man${section})
  endforeach()
else()
  message(WARNING "scdoc not found: the package will have no manual pages (scripts/install-deps installs it)")
endif()
add_custom_target(zemp_docs ALL DEPENDS ${zemp_docs})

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
  "simulator, records a line's traffic and decodes a recording offline;"
  "zemp-sim plays the monitoring unit on a pseudo-terminal, or the unit of a"
  "recording; zemp-blob decodes a published or stored blob for a person;"
  "zemp-scan finds the units on a line, their addresses and baud rates.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ZEMP_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# adduser for the system user; libjs-chart.js for the status page's plots, which
# load the library from where it installs; the shared libraries the programs and
# the plug-in need are added by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libjs-chart.js")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${zemp_packaging}/debian/postinst
  ${zemp_packaging}/debian/prerm
  ${zemp_packaging}/debian/postrm
  ${zemp_packaging}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
