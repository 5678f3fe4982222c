# The Debian package of tidewren (./tw package): the programs, their manual pages and
# completions, the systemd user unit, the documentation and the copyright file, with the
# dependencies dpkg-shlibdeps finds for the programs.

include(GNUInstallDirs)

# What the package holds is built by `tidewren_package_parts` (./tw package), not by
# building everything first: installing takes the parts as they are.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(TIDEWREN_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/tidewren")
install(FILES README.md docs/control-protocol.md DESTINATION "${TIDEWREN_DOC_DIR}")
install(FILES packaging/copyright DESTINATION "${TIDEWREN_DOC_DIR}")

# Debian wants the changelog compressed at the highest level and without a time stamp,
# so that the same sources make the same package.
set(TIDEWREN_CHANGELOG "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz")
add_custom_command(
  OUTPUT "${TIDEWREN_CHANGELOG}"
  COMMAND gzip -9 -n -c "${PROJECT_SOURCE_DIR}/packaging/changelog" > "${TIDEWREN_CHANGELOG}"
  DEPENDS "${PROJECT_SOURCE_DIR}/packaging/changelog"
  VERBATIM)
add_custom_target(tidewren_changelog ALL DEPENDS "${TIDEWREN_CHANGELOG}")
add_custom_target(tidewren_package_parts DEPENDS tidewren tidewren-helper tidewren_changelog man_pages)
install(FILES "${TIDEWREN_CHANGELOG}" DESTINATION "${TIDEWREN_DOC_DIR}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tidewren)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "tidewren developers <developers@tidewren.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "move files between devices on a local network")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tidewren finds the other devices on the local network by multicast and
moves files between them over HTTPS with mutual TLS, each device known by
the fingerprint of its self-signed certificate. tidewren-helper does the
networking; the tidewren command line sends files, folders and short
texts, receives them (asking first, or from trusted devices without
asking), and offers files to a phone's browser.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Desktop notifications of tidewren up, when a desktop session runs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libnotify-bin)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}")
include(CPack)
