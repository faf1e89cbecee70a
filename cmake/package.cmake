# The Debian package of the installed tree (cpack -G DEB). Its library
# dependencies come from what the executable links (dpkg-shlibdeps); the
# release archive is made by scripts/release-archive from the same tree.
set(CPACK_PACKAGE_NAME tesk)
set(CPACK_PACKAGE_VENDOR "Tesk")
set(CPACK_PACKAGE_CONTACT "Tesk developers <support@tesk.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "push-to-talk dictation that types where the cursor is")
set(CPACK_PACKAGE_DESCRIPTION "Hold a hotkey, speak and let go: Tesk records, removes background noise,
transcribes on this computer with Whisper, cleans the text up and pastes it
where the cursor was. Every dictation is kept in a searchable history.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://tesk.app")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# HTTPS uses the system's certificate store; links and the URL handler go
# through xdg-utils.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

include(CPack)
