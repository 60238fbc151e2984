# Runs at install time (cmake --install, or CPack building the package): writes the default
# configuration and the systemd unit for the prefix being installed to. Set by the caller:
# DW_PACKAGING_DIR (the templates) and DW_STAGE_DIR (a scratch folder in the build tree).

# The prefix /usr is a system install (the Debian package): the configuration goes to
# /etc/depthwatch and the unit where Debian keeps them. Other prefixes keep both below them.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(DW_CONFIG_DIR "/etc/depthwatch")
    set(unit_dir "/lib/systemd/system")
else()
    set(DW_CONFIG_DIR "${CMAKE_INSTALL_PREFIX}/etc/depthwatch")
    set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(DW_BIN_DIR "${CMAKE_INSTALL_PREFIX}/bin")
set(DW_WEB_ROOT "${CMAKE_INSTALL_PREFIX}/share/depthwatch/www")

configure_file("${DW_PACKAGING_DIR}/config.json.in" "${DW_STAGE_DIR}/config.json" @ONLY)
configure_file("${DW_PACKAGING_DIR}/depthwatch.service.in" "${DW_STAGE_DIR}/depthwatch.service"
               @ONLY)

# An existing configuration is the user's: it is never overwritten.
if(EXISTS "$ENV{DESTDIR}${DW_CONFIG_DIR}/config.json")
    message(STATUS "Kept: $ENV{DESTDIR}${DW_CONFIG_DIR}/config.json (the default is "
                   "${DW_STAGE_DIR}/config.json)")
else()
    file(INSTALL DESTINATION "${DW_CONFIG_DIR}" TYPE FILE FILES "${DW_STAGE_DIR}/config.json"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${DW_STAGE_DIR}/depthwatch.service"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
