# Installation and the Debian package.
#
#   cmake --install build --prefix P
#
# puts the programs in P/bin and each program's data (templates, views,
# static files, the Swagger UI) in P/share/quill-tessel/<program>, the
# directory its systemd unit runs it from. Settings go to /etc/quill-tessel
# (P/etc/quill-tessel for a prefix other than /usr), linked from the programs'
# conf/ directories; the mosaic programs read their tiles from
# /var/lib/quill-tessel/tiles (P/var/...). The units (deploy/systemd) go to
# /lib/systemd/system (P/lib/systemd/system) with their paths made to match.
# The layout is computed when installing, so that --prefix and DESTDIR (which
# CPack uses) both work: see cmake/InstallLayout.cmake.

set(QT_PROGRAMS quill-mux quill-inject quill-mvc tessel-inject tessel-mvc)
set(qt_installed_targets)
foreach(program IN LISTS QT_PROGRAMS ITEMS tessel-tiles)
  if(TARGET ${program})
    list(APPEND qt_installed_targets ${program})
  endif()
endforeach()
install(TARGETS ${qt_installed_targets} RUNTIME DESTINATION bin)
install(CODE "set(QT_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/InstallLayout.cmake)

# ----- the .deb (cpack -G DEB in the build directory)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quill-tessel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quill-tessel maintainers <maintainers@quill-tessel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "quill post services and tessel photo mosaic servers")
set(CPACK_PACKAGE_DESCRIPTION
    "Five HTTP/1.1 servers: three JSON post services over PostgreSQL (quill-mux, quill-inject,
quill-mvc) and two photo mosaic programs (tessel-inject, tessel-mvc), with systemd units.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "postgresql-15")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "haproxy, patroni, etcd-server")
# Files under /etc are the administrator's: upgrades keep their changes.
set(qt_conffiles "${CMAKE_BINARY_DIR}/deb/conffiles")
file(WRITE ${qt_conffiles} "")
foreach(name quill quill-mux quill-inject quill-mvc tessel-inject tessel-mvc)
  file(APPEND ${qt_conffiles} "/etc/quill-tessel/${name}.env\n")
endforeach()
file(APPEND ${qt_conffiles} "/etc/quill-tessel/quill-mvc/app.conf\n/etc/quill-tessel/tessel-mvc/app.conf\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${qt_conffiles}
    ${CMAKE_SOURCE_DIR}/deploy/debian/postinst
    ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
