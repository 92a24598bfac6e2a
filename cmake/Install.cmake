# Installation: the agent, the command-line tool, the desktop entry and icons; CPack makes a .deb
# whose dependencies are Debian's packages (found by dpkg-shlibdeps).
include(GNUInstallDirs)

foreach(program NerelioAgent nerelio)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/nerelio-agent.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 32 48 64 128)
  set(icon ${PROJECT_SOURCE_DIR}/packaging/icons/${size}x${size}/nerelio-agent.png)
  if(EXISTS ${icon})
    install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nerelio-agent)
set(CPACK_PACKAGE_VENDOR "Nerelio")
set(CPACK_PACKAGE_CONTACT "Nerelio support <support@nerelio.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Uploads the dives of a dive computer to the Nerelio dive log")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A Secret Service keeps the session between runs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
include(CPack)
