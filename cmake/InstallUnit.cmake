# Run at install time: installs the relay's systemd unit with ExecStart
# naming the vrel-relay of this installation (/usr/bin/vrel-relay in the
# Debian package, whose install runs with prefix /usr under a DESTDIR).
#   UNIT_SOURCE  packaging/vrel-relay.service, which names /usr/bin/vrel-relay
#   UNIT_DIR     destination directory, relative to the prefix
#   BIN_DIR      binary directory, relative to the prefix
file(READ "${UNIT_SOURCE}" unit)
string(REPLACE "/usr/bin/vrel-relay" "${CMAKE_INSTALL_PREFIX}/${BIN_DIR}/vrel-relay" unit "${unit}")
set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${UNIT_DIR}")
message(STATUS "Installing: ${dest}/vrel-relay.service")
file(MAKE_DIRECTORY "${dest}")
file(WRITE "${dest}/vrel-relay.service" "${unit}")
file(CHMOD "${dest}/vrel-relay.service" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dest}/vrel-relay.service")
