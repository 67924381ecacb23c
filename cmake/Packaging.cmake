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
