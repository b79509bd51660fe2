# `cmake --install` layout and the Debian package (cpack -G DEB). The runtime dependencies are
# derived from the binary's shared libraries by dpkg-shlibdeps; only what the program needs beyond
# its libraries (the Korean font it looks up through fontconfig) is named by hand.
install(TARGETS tunevox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tunevox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The tunevox developers <tunevox@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "karaoke player with real-time key and tempo changes (튠복스)")
set(CPACK_PACKAGE_DESCRIPTION
  "Pick a backing track (a local audio file or a YouTube video fetched through yt-dlp) and sing into\n\
a microphone: tunevox mixes the track with your processed voice on one output device. Speed, tempo\n\
and key change independently in real time; synced lyrics are looked up automatically.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-nanum | fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "yt-dlp")
set(CPACK_STRIP_FILES ON)
include(CPack)
