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

# Two components, one Debian package each: `client` (vrel) and `relay`
# (vrel-relay). Every rule names its component, so that nothing lands in a
# package by default.
set(VREL_CLIENT_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/vrel)
set(VREL_RELAY_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/vrel-relay)
# Not CMAKE_INSTALL_LIBDIR: units live in lib/ even where libraries go to
# lib/<multiarch>.
set(VREL_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
  "Directory for the relay's systemd unit, relative to the prefix")
set(VREL_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
set(VREL_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
set(VREL_FISH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

install(TARGETS vrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(FILES ${VREL_MAN_DIR}/vrel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
install(FILES completions/vrel.bash DESTINATION ${VREL_BASH_COMPLETION_DIR} RENAME vrel
  COMPONENT client)
install(FILES completions/_vrel DESTINATION ${VREL_ZSH_COMPLETION_DIR} COMPONENT client)
install(FILES completions/vrel.fish DESTINATION ${VREL_FISH_COMPLETION_DIR} COMPONENT client)
install(FILES README.md DESTINATION ${VREL_CLIENT_DOC_DIR} COMPONENT client)

install(TARGETS vrel-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relay)
install(FILES ${VREL_MAN_DIR}/vrel-relay.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
  COMPONENT relay)
install(FILES relay/README.md packaging/vrel-relay.env.example DESTINATION ${VREL_RELAY_DOC_DIR}
  COMPONENT relay)
# The unit names the installed vrel-relay, so it is written at install time,
# when the prefix is known.
install(CODE "
  set(UNIT_SOURCE \"${PROJECT_SOURCE_DIR}/packaging/vrel-relay.service\")
  set(UNIT_DIR \"${VREL_SYSTEMD_UNIT_DIR}\")
  set(BIN_DIR \"${CMAKE_INSTALL_BINDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallUnit.cmake\")
" COMPONENT relay)

# --- Debian package metadata: copyright and changelog ------------------------

# packaging/debian/changelog gives the package version: the upstream part
# must be the program's version, the part after the dash is the Debian
# revision.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog vrel_changelog_line LIMIT_COUNT 1)
if(NOT vrel_changelog_line MATCHES "^vrel \\(([0-9.]+)-([0-9]+)\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: cannot read the version from its first line")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VREL_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog is for version ${CMAKE_MATCH_1}, "
    "the program is ${VREL_VERSION}: add an entry for ${VREL_VERSION}")
endif()
set(VREL_DEBIAN_REVISION ${CMAKE_MATCH_2})

set(vrel_changelog_gz ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${vrel_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
  # -n: no name or time stamp, so the same changelog always compresses the same.
  COMMAND ${GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${vrel_changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(debian-changelog ALL DEPENDS ${vrel_changelog_gz})

# Debian's own files: in the packages (which install one component at a
# time) but not in a plain `cmake --install`.
install(FILES packaging/debian/copyright ${vrel_changelog_gz} DESTINATION ${VREL_CLIENT_DOC_DIR}
  COMPONENT client EXCLUDE_FROM_ALL)
install(FILES packaging/debian/copyright ${vrel_changelog_gz} DESTINATION ${VREL_RELAY_DOC_DIR}
  COMPONENT relay EXCLUDE_FROM_ALL)

# --- Debian packages: cpack -G DEB ---------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vrel)
set(CPACK_PACKAGE_VERSION ${VREL_VERSION})
set(CPACK_PACKAGE_VENDOR "Dunmere")
set(CPACK_PACKAGE_CONTACT "Vrel developers <vrel@vrel.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client relay)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VREL_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE vrel)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vrel.example")
# Depends comes from the libraries each package's binary links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Each description's first line is the package's summary (so no
# CPACK_PACKAGE_DESCRIPTION_SUMMARY, which CPack would put before it); CPack
# indents the rest and turns empty lines into " .".
set(vrel_about
  "Vrel sends files and messages to other users' Vrel names through a relay
that stores them until they are collected. Every payload is encrypted on
the sending machine under a fresh key only the recipient can unwrap; the
relay only ever sees ciphertext, wrapped keys, file names, sizes and
routing data.
")

# The client carries no maintainer scripts: with neither conffiles nor a
# postrm, dpkg forgets it completely on removal.
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME vrel)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
  "end-to-end encrypted file and message relay - client
${vrel_about}
This package contains the client, vrel, with its manual page and bash,
zsh and fish completion.")

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME vrel-relay)
set(CPACK_DEBIAN_RELAY_DESCRIPTION
  "end-to-end encrypted file and message relay - server
${vrel_about}
This package contains the relay server, vrel-relay, with its manual page
and a hardened systemd unit (not enabled on installation).")
# Before the split, the relay's files belonged to the vrel package.
set(CPACK_DEBIAN_RELAY_PACKAGE_BREAKS "vrel (<< 1.0.1-1)")
set(CPACK_DEBIAN_RELAY_PACKAGE_REPLACES "vrel (<< 1.0.1-1)")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/vrel-relay/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/vrel-relay/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/vrel-relay/postrm)
include(CPack)

# --- Test: install tree, package contents, manual pages, completion ------------

if(BUILD_TESTING)
  add_test(NAME packaging
    COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/check_install.sh
            ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(packaging PROPERTIES TIMEOUT 600)
endif()
