# What a build installs (cmake --install), and so what debian/ packages: dh's
# CMake build system installs into debian/tmp and debian/*.install share it out.
#
#   /usr/lib/zemp/plugins/zemp.so   the plug-in, in the directory a host loads
#                                   plug-ins from
#   /usr/bin/zemp-host              the daemon
#   /usr/bin/zemp-ctl               asks a running zemp-host through its control
#                                   socket
#   /usr/bin/zemp-sim, zemp-blob, zemp-scan
#                                   the plant simulator, the blob decoder and the
#                                   finder of the units on a line
#   /lib/systemd/system/zemp-host@.service
#                                   one plant per instance, /etc/zemp/INSTANCE.json
#   /etc/zemp/site.json.example     a site's configuration to start from
#   /usr/share/man/man1, man8       zemp-host(8), zemp-sim(1), zemp-blob(1),
#                                   zemp-scan(1), zemp-ctl(1), made from their
#                                   scdoc sources at build time
#   /usr/share/bash-completion/completions/
#                                   every program's completion, one file per
#                                   program name (the same file)
#   /usr/share/zemp/examples/       a site configuration, a simulator scenario, a
#                                   site broker's bridge to a central one, two
#                                   notification programs (web hook, mail) and
#                                   Prometheus alerting rules (the packages carry
#                                   these under /usr/share/doc)
#
# The user, the state folder, the copyright and the changelog are the packages'
# (debian/). The Debian architecture below names the target's, for the tests of
# the packages (tests/packaging).

set(ZEMP_INSTALL_PLUGINDIR lib/zemp/plugins CACHE STRING "Where zemp.so is installed, below the prefix")
set(ZEMP_INSTALL_EXAMPLEDIR share/zemp/examples CACHE STRING "Where the examples are installed, below the prefix")

install(TARGETS zemp LIBRARY DESTINATION ${ZEMP_INSTALL_PLUGINDIR})
foreach(program zemp-host zemp-sim zemp-blob zemp-scan zemp-ctl)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin)
    # bash-completion loads a program's completion by the program's name.
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/../packaging/completion/zemp
            DESTINATION share/bash-completion/completions RENAME ${program})
  endif()
endforeach()
install(FILES
  ${CMAKE_CURRENT_LIST_DIR}/../packaging/examples/zemp-host.json
  ${CMAKE_CURRENT_LIST_DIR}/../packaging/examples/scenario.json
  ${CMAKE_CURRENT_LIST_DIR}/../packaging/examples/mosquitto-bridge.conf
  ${CMAKE_CURRENT_LIST_DIR}/../packaging/examples/zemp-alerts.yml
  ${CMAKE_CURRENT_LIST_DIR}/../packaging/examples/snmpd.conf
  DESTINATION ${ZEMP_INSTALL_EXAMPLEDIR})
# The MIB where the SNMP tools look for it.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../mibs/ZEMP-MIB.txt DESTINATION share/snmp/mibs)
install(PROGRAMS
  ${CMAKE_CURRENT_LIST_DIR}/../packaging/examples/notify-webhook
  ${CMAKE_CURRENT_LIST_DIR}/../packaging/examples/notify-mail
  DESTINATION ${ZEMP_INSTALL_EXAMPLEDIR})

set(zemp_packaging ${CMAKE_CURRENT_LIST_DIR}/../packaging)
# Debian 12 keeps system units below /lib, and configuration below /etc whatever
# the prefix: both are absolute destinations.
install(FILES ${zemp_packaging}/systemd/zemp-host@.service DESTINATION /lib/systemd/system)
install(FILES ${zemp_packaging}/etc/site.json.example DESTINATION /etc/zemp)

# Manual pages, compressed as Debian has them (gzip -9n: no
# name, no time stamp, so that a build is the same every time).
find_program(ZEMP_SCDOC scdoc)
find_program(ZEMP_GZIP gzip REQUIRED)
set(zemp_docs "")
function(zemp_gzip_doc input output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${ZEMP_GZIP} -9n -c ${input} > ${output}
    DEPENDS ${input} VERBATIM)
endfunction()
if(ZEMP_SCDOC)
  foreach(page zemp-host.8 zemp-sim.1 zemp-blob.1 zemp-scan.1 zemp-ctl.1)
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
  message(WARNING "scdoc not found: the install will have no manual pages (scripts/install-deps installs it)")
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
  message(WARNING "No Debian architecture for '${CMAKE_LIBRARY_ARCHITECTURE}': set ZEMP_DEB_ARCHITECTURE for the package tests")
endif()
