# What `cmake --install` puts under a prefix, and the Debian package CPack makes of it
# (scripts/package.sh). The layout is the one the program finds its parts in: the NDI shim in
# ../lib of the executable's folder, and the setup-help link names share/doc/vorn-ziru/README.md.

set(VORN_PACKAGE_MAINTAINER "VORN Ziru developers <developers@vornziru.org>"
  CACHE STRING "Maintainer named in the Debian package and its changelog")

set(vorn_app_id org.vornziru.VornZiru)
set(vorn_doc_dir share/doc/vorn-ziru)
# The umask of whoever installs must not decide what the package's tree looks like.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Installing (and packaging) builds only what is installed, not the test suites beside it:
# scripts/package.sh builds those targets first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS vorn-ziru RUNTIME DESTINATION bin)
if(TARGET ndi_shim)
  # Only the run-time name and its file: the unversioned link is for linking against it.
  install(TARGETS ndi_shim LIBRARY DESTINATION lib NAMELINK_SKIP)
endif()

install(FILES assets/${vorn_app_id}.desktop DESTINATION share/applications)
install(FILES assets/icons/icon.png DESTINATION share/icons/hicolor/512x512/apps RENAME ${vorn_app_id}.png)
foreach(size 48 64 128 256)
  install(FILES assets/icons/icon-${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps
    RENAME ${vorn_app_id}.png)
endforeach()

# The changelog as Debian keeps it: gzip at its best and without a time stamp, so that the
# same sources give the same package.
configure_file(assets/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog @ONLY)
set(vorn_changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${vorn_changelog_gz}
  COMMAND gzip -9nc ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog > ${vorn_changelog_gz}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(vorn_package_docs ALL DEPENDS ${vorn_changelog_gz})

install(FILES README.md assets/debian/copyright ${vorn_changelog_gz}
  assets/licences/led_board-7.ttf-OFL-1.1.txt DESTINATION ${vorn_doc_dir})
install(FILES assets/licences/README.md DESTINATION ${vorn_doc_dir} RENAME LICENCES.md)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorn-ziru)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "VORN Ziru")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cart player for live production")
# Lines as the package shows them (CPack indents them; Debian wants them under 80 columns).
set(CPACK_PACKAGE_DESCRIPTION "An operator keeps a library of video and audio clips, arranges
them in scenes of clip cards and fires them live onto the program's own network
media link (kvq) and, when enabled, an NDI source. A remote-control API on HTTP
and WebSocket drives it from outside; the operator console is a web page inside
the program's one window.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the program and the shim link come from dpkg-shlibdeps; what it starts as
# child processes and what the console's video needs in WebKit are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, yt-dlp, gstreamer1.0-plugins-good, gstreamer1.0-libav")
# Outgoing https (webhooks, the titler) verifies against the system's certificate store.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
# The shim sits in a folder the dynamic loader keeps a cache of: dpkg has the cache renewed
# when the package comes or goes, and others that link the shim learn its package here.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/assets/debian/triggers)
include(CPack)
