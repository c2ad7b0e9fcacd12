# Manual pages, shell completion, install rules and the Debian package.
# Included from the top-level CMakeLists.txt after the targets are defined.

include(GNUInstallDirs)

# The version is the one `vrel --version` prints.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/wire/version.h vrel_version_line
  REGEX "kVersion\\[\\] = \"[^\"]+\"")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" VREL_VERSION "${vrel_version_line}")
if(NOT VREL_VERSION MATCHES "^[0-9]+(\\.[0-9]+)*$")
  message(FATAL_ERROR "cannot read the version from src/wire/version.h")
endif()

# --- Manual pages, written in scdoc ------------------------------------------

find_program(SCDOC scdoc REQUIRED)
find_program(GZIP gzip REQUIRED)

set(VREL_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(vrel_man_pages vrel.1 vrel-relay.8)
set(vrel_man_outputs)
foreach(page IN LISTS vrel_man_pages)
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd)
  add_custom_command(
    OUTPUT ${VREL_MAN_DIR}/${page} ${VREL_MAN_DIR}/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VREL_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${SCDOC} -DGZIP=${GZIP} -DINPUT=${source}
            -DOUTPUT=${VREL_MAN_DIR}/${page} -P ${PROJECT_SOURCE_DIR}/cmake/RunScdoc.cmake
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/RunScdoc.cmake
    COMMENT "Generating manual page ${page}"
    VERBATIM)
  list(APPEND vrel_man_outputs ${VREL_MAN_DIR}/${page} ${VREL_MAN_DIR}/${page}.gz)
endforeach()
add_custom_target(man ALL DEPENDS ${vrel_man_outputs})

# --- Install rules ------------------------------------------------------------

# Not CMAKE_INSTALL_LIBDIR: units live in lib/ even where libraries go to
# lib/<multiarch>.
set(VREL_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
  "Directory for the relay's systemd unit, relative to the prefix")
set(VREL_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
set(VREL_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
set(VREL_FISH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

install(TARGETS vrel vrel-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VREL_MAN_DIR}/vrel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VREL_MAN_DIR}/vrel-relay.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES completions/vrel.bash DESTINATION ${VREL_BASH_COMPLETION_DIR} RENAME vrel)
install(FILES completions/_vrel DESTINATION ${VREL_ZSH_COMPLETION_DIR})
install(FILES completions/vrel.fish DESTINATION ${VREL_FISH_COMPLETION_DIR})
install(FILES README.md packaging/vrel-relay.env.example DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES relay/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.relay.md)
# The unit names the installed vrel-relay, so it is written at install time,
# when the prefix is known.
install(CODE "
  set(UNIT_SOURCE \"${PROJECT_SOURCE_DIR}/packaging/vrel-relay.service\")
  set(UNIT_DIR \"${VREL_SYSTEMD_UNIT_DIR}\")
  set(BIN_DIR \"${CMAKE_INSTALL_BINDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallUnit.cmake\")
")

# --- Debian package: cpack -G DEB ----------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vrel)
set(CPACK_PACKAGE_VERSION ${VREL_VERSION})
set(CPACK_PACKAGE_VENDOR "Dunmere")
set(CPACK_PACKAGE_CONTACT "Vrel developers <vrel@vrel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "end-to-end encrypted file and message relay")
set(CPACK_PACKAGE_DESCRIPTION
  "Vrel sends files and messages to other users' Vrel names through a relay
that stores them until they are collected. Every payload is encrypted on
the sending machine under a fresh key only the recipient can unwrap; the
relay only ever sees ciphertext, wrapped keys, file names, sizes and
routing data.

This package contains the client (vrel), the relay server (vrel-relay)
with a systemd unit, manual pages and bash, zsh and fish completion.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vrel.example")
# Depends comes from the libraries the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# --- Test: install tree, package contents, manual pages, completion ------------

if(BUILD_TESTING)
  add_test(NAME packaging
    COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/check_install.sh
            ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(packaging PROPERTIES TIMEOUT 600)
endif()
