# The Debian packages, made by CPack from the install rules:
#   tessivo            the window, its menu entry, icons and autostart entry,
#                      tessivo-service and its unit
#   tessivo-recepteur  the report server (its page is built into it), its unit
#                      and its accounts file
# `cmake --build build --target paquets` (or scripts/paquets.sh) writes
# build/paquets/tessivo_<version>-<release>_<arch>.deb and its sibling.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessivo)
set(CPACK_PACKAGE_VENDOR Tessivo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tessivo <tessivo@example.org>" CACHE STRING
    "Maintainer named in the packages")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/paquets)
set(CPACK_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackConfig.cmake)
set(CPACK_SOURCE_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackSourceConfig.cmake)

# The install rules run with the final prefix and a DESTDIR, so that what
# they write at install time (the units' ExecStart) names /usr/bin, and /etc
# stays /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# One package per group of install components.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL Unspecified service tessivo-paquet recepteur tessivo-recepteur-paquet)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link, with their versions, from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(paquets ${PROJECT_SOURCE_DIR}/data/paquets)

# The window and the service: every library they need is one they link
# (the queue of reports not yet delivered is SQLite's own library, not Qt
# SQL), found by dpkg-shlibdeps; the window's X11 platform plugin comes with
# libqt6gui6, HTTPS's OpenSSL backend with libqt6network6.
set(CPACK_DEBIAN_TESSIVO_PACKAGE_NAME tessivo)
set(CPACK_DEBIAN_TESSIVO_PACKAGE_SUGGESTS "tessivo-recepteur")
set(CPACK_DEBIAN_TESSIVO_DESCRIPTION
    "reads a board's eight inputs on a serial port and reports them over HTTP
Tessivo reads the eight logic inputs (D0 to D7) of an interface board wired
to a serial port, through the port's modem status lines, shows them live in
a French window, and posts their value to a web server over HTTP/1.0 every
period, keeping the reports the server did not take.

This package also holds tessivo-service, the same reading and reporting
without a screen, run by systemd (its unit is installed but not enabled).")
set(CPACK_DEBIAN_TESSIVO_PACKAGE_CONTROL_EXTRA
    "${paquets}/tessivo/postinst;${paquets}/tessivo/prerm;${paquets}/tessivo/postrm")

# The report server: SQLite by default, PostgreSQL on request.
set(CPACK_DEBIAN_TESSIVO-RECEPTEUR_PACKAGE_NAME tessivo-recepteur)
set(CPACK_DEBIAN_TESSIVO-RECEPTEUR_PACKAGE_DEPENDS "libqt6sql6-sqlite")
set(CPACK_DEBIAN_TESSIVO-RECEPTEUR_PACKAGE_RECOMMENDS "libqt6sql6-psql")
# Notifications by e-mail need a sendmail that works under the unit's
# hardening (no setgid helper).
set(CPACK_DEBIAN_TESSIVO-RECEPTEUR_PACKAGE_SUGGESTS "msmtp-mta")
set(CPACK_DEBIAN_TESSIVO-RECEPTEUR_DESCRIPTION
    "stores Tessivo's reports and shows their history on a web page
tessivo-recepteur receives the reports Tessivo sends over HTTP, stores them
in an SQLite or PostgreSQL base and serves a history page: each board's
latest value, charts and a timeline of its inputs over a chosen period, its
last reports and their CSV export.

Its systemd unit is enabled at installation and listens on loopback only;
every report is refused until /etc/tessivo-recepteur/comptes holds an
account.")
set(CPACK_DEBIAN_TESSIVO-RECEPTEUR_PACKAGE_CONTROL_EXTRA
    "${paquets}/tessivo-recepteur/postinst;${paquets}/tessivo-recepteur/prerm;${paquets}/tessivo-recepteur/postrm;${paquets}/tessivo-recepteur/conffiles")

# Each package's copyright, Debian changelog and lintian overrides, in the
# packages only.
foreach(paquet tessivo tessivo-recepteur)
    set(PAQUET ${paquet})
    set(dossier ${PROJECT_BINARY_DIR}/paquets/doc/${paquet})
    configure_file(${paquets}/changelog.in ${dossier}/changelog.Debian @ONLY)
    execute_process(COMMAND gzip -9nf changelog.Debian WORKING_DIRECTORY ${dossier}
        COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${paquets}/copyright ${dossier}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${paquet}
        COMPONENT ${paquet}-paquet EXCLUDE_FROM_ALL)
    # The lintian warnings that stay, each with its reason.
    install(FILES ${paquets}/${paquet}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${paquet}
        COMPONENT ${paquet}-paquet EXCLUDE_FROM_ALL)
endforeach()

include(CPack)

cpack_add_component_group(tessivo)
cpack_add_component_group(tessivo-recepteur)
cpack_add_component(Unspecified GROUP tessivo)
cpack_add_component(service GROUP tessivo)
cpack_add_component(recepteur GROUP tessivo-recepteur)
cpack_add_component(tessivo-paquet GROUP tessivo)
cpack_add_component(tessivo-recepteur-paquet GROUP tessivo-recepteur)

# The packages from the programs as built, without building the tests
# (CPack's own `package` target builds everything first).
set(TESSIVO_PAQUETS_CIBLES tessivo tessivo-service tessivo-recepteur)
if(TARGET manuels)
    list(APPEND TESSIVO_PAQUETS_CIBLES manuels)
endif()
if(TESSIVO_SANITIZE)
    # Programs that need the sanitizers' runtime are no programs to ship.
    add_custom_target(paquets
        COMMAND ${CMAKE_COMMAND} -E echo "No packages from a TESSIVO_SANITIZE build."
        COMMAND ${CMAKE_COMMAND} -E false)
    return()
endif()
add_custom_target(paquets
    COMMAND ${CMAKE_CPACK_COMMAND} --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    COMMENT "Debian packages in ${CPACK_PACKAGE_DIRECTORY}"
    USES_TERMINAL
    VERBATIM)
add_dependencies(paquets ${TESSIVO_PAQUETS_CIBLES})
