# How the program is laid out in the build tree and when installed.
#
# Both executables sit in bin/. Their run-time files (Languages/ with LanguageCodes.csv, and
# license.txt) sit beside them in the build tree (build/bin/) and under share/proxy-server/ when
# installed; platform/RunTimeFiles.h looks beside the executable first, then in the share folder.

set(PROXY_DATA_DESTINATION ${CMAKE_INSTALL_DATADIR}/proxy-server)

# license.txt beside the executables of the build tree.
set(license_output ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/license.txt)
add_custom_command(
  OUTPUT ${license_output}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/LICENSE ${license_output}
  DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE
  VERBATIM)
add_custom_target(proxy_license ALL DEPENDS ${license_output})

foreach(program proxyd proxy-server)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(FILES LICENSE DESTINATION ${PROXY_DATA_DESTINATION} RENAME license.txt)
install(FILES app/resources/proxy-server.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES app/resources/proxy-server.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/proxy-server RENAME copyright)

# Man pages, compressed as Debian keeps them.
set(man_outputs)
foreach(page proxyd.1 proxy-server.1)
  set(output ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/${page} > ${output}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${page})
  list(APPEND man_outputs ${output})
endforeach()
add_custom_target(proxy_man_pages ALL DEPENDS ${man_outputs})
install(FILES ${man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The systemd unit and the settings it reads. Their places depend on the prefix given at install
# time (cmake --install --prefix, or /usr in the package), so they are worked out then: the
# settings go to /etc/proxy-server for the prefix /usr, else to <prefix>/etc/proxy-server.
install(CODE "set(proxy_source_dir \"${CMAKE_SOURCE_DIR}\")
set(proxy_binary_dir \"${CMAKE_BINARY_DIR}\")
set(proxy_bindir \"${CMAKE_INSTALL_BINDIR}\")")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(proxy_etc "/etc/proxy-server")
  else()
    set(proxy_etc "${CMAKE_INSTALL_PREFIX}/etc/proxy-server")
  endif()
  set(PROXYD_PATH "${CMAKE_INSTALL_PREFIX}/${proxy_bindir}/proxyd")
  set(PROXY_SETTINGS_FILE "${proxy_etc}/settings.ini")
  # One folder per destination, so installs into different places may run at the same time.
  string(MD5 proxy_destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(proxy_unit "${proxy_binary_dir}/packaging/units/${proxy_destination}/proxyd.service")
  configure_file("${proxy_source_dir}/packaging/proxyd.service.in" "${proxy_unit}" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE FILES "${proxy_unit}")
  file(REMOVE_RECURSE "${proxy_binary_dir}/packaging/units/${proxy_destination}")
  file(INSTALL DESTINATION "${proxy_etc}" TYPE FILE FILES "${proxy_source_dir}/packaging/settings.ini")
]])

# The Debian package: cpack -G DEB in the build tree.
if(PROJECT_VERSION_PATCH STREQUAL "")
  set(proxy_package_version "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.0")
else()
  set(proxy_package_version "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
endif()
set(PROXY_PACKAGE_MAINTAINER "QUENDRA <support@example.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME proxy-server)
set(CPACK_PACKAGE_VENDOR QUENDRA)
set(CPACK_PACKAGE_VERSION ${proxy_package_version})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP and SOCKS proxy server with a desktop window and a daemon")
set(CPACK_PACKAGE_DESCRIPTION
    "Proxy Server runs an HTTP proxy (GET, POST and HEAD forwarding, CONNECT tunnels) and a SOCKS
proxy (SOCKS4, SOCKS4a and SOCKS5 with CONNECT and BIND) side by side, each started and stopped on
its own, with a live activity log. The desktop program proxy-server shows them in one window; the
daemon proxyd runs them without a display and ships as the systemd service proxyd.service, off
until enabled.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}_${proxy_package_version}_amd64")
# Installed with DESTDIR and the real prefix, so the settings land in /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PROXY_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(TARGET proxy-server)
  # The Qt platform plugins (xcb, wayland) that the window needs are a package of their own.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/deb/conffiles ${CMAKE_BINARY_DIR}/packaging/deb/conffiles COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/deb/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/deb/postinst
    ${CMAKE_SOURCE_DIR}/packaging/deb/prerm
    ${CMAKE_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
