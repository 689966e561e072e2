# The Debian package wendra-drive (cmake --build BUILD --target package, or scripts/package):
# everything installed except the reference server, which is a tool for tests and the demo.
# Included at the end of the top-level list so that every install rule is known.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wendra-drive)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Wendra Drive for Linux developers <drive-linux@wendra.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Wendra workspace drive in the file manager")
# The extended description only: CPack puts the summary before it as the synopsis, starts each
# line with a space and writes an empty line as " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Shows the drive of a Wendra workspace as a folder in your home: folders
are listed from the server, files open on demand and are checked against
their fingerprint, and local changes travel back to the server, keeping a
conflicted copy when the server refuses an edit.

Sign in with wendra-drive-signin; the drive then starts at every login
through the systemd user units fileproviderd.service and
wendra-drive-agent.service.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries the programs link (libcurl4, libfuse3-3, libssl3, ...) come from dpkg-shlibdeps;
# these are needed at run time without being linked: the mount helper for unprivileged FUSE
# mounts, the certificate authorities the server's certificate is checked against, and the
# file-type database.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3, ca-certificates, shared-mime-info")
# The GNOME Files menus and emblems are a nautilus-python extension.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-nautilus")
# The maintainer scripts; a postrm of the package's own, since CPack would otherwise add one
# running ldconfig for the plug-in under /usr/lib, which is opened by path.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/debian/postinst;${CMAKE_CURRENT_LIST_DIR}/debian/prerm;${CMAKE_CURRENT_LIST_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The units are written at install time with the prefix's program paths: install under the
# real prefix (/usr, whatever the build tree's own prefix) into the staging folder, not under
# a prefix inside it.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# One package of every component but the reference server's.
get_cmake_property(CPACK_COMPONENTS_ALL COMPONENTS)
list(REMOVE_ITEM CPACK_COMPONENTS_ALL devserver)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
include(CPack)
