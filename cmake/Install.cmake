# Installation: the agent, the command-line tool, the desktop entry, icons, manual page and docs;
# CPack makes a .deb whose dependencies are Debian's packages (found by dpkg-shlibdeps).
# scripts/package.sh builds the package from a Release tree of its own.
include(GNUInstallDirs)

set(NERELIO_PACKAGE_NAME nerelio-agent)

foreach(program NerelioAgent nerelio)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The Facebook sign-in helper, where the agent looks for it: libexec beside the agent's bin folder.
if(TARGET nerelio-web-signin)
  install(TARGETS nerelio-web-signin RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/nerelio-agent)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/nerelio-agent.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 32 48 64 128)
  set(icon ${PROJECT_SOURCE_DIR}/packaging/icons/${size}x${size}/nerelio-agent.png)
  if(EXISTS ${icon})
    install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endif()
endforeach()

# USB dive computers open for the person at the desk; udev reads its rules from /usr/lib too.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-nerelio-dive-computers.rules
        DESTINATION lib/udev/rules.d)

# Debian keeps a package's documents under its own name, manual pages compressed.
set(NERELIO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${NERELIO_PACKAGE_NAME})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${NERELIO_DOC_DIR})
set(man_page ${CMAKE_BINARY_DIR}/packaging/nerelio.1)
configure_file(${PROJECT_SOURCE_DIR}/packaging/nerelio.1 ${man_page} @ONLY)
add_custom_command(OUTPUT ${man_page}.gz
  COMMAND gzip -9nc ${man_page} > ${man_page}.gz
  DEPENDS ${man_page} VERBATIM)
add_custom_target(nerelio_man_page ALL DEPENDS ${man_page}.gz)
install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${NERELIO_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "Nerelio")
set(CPACK_PACKAGE_CONTACT "Nerelio support <support@nerelio.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Uploads the dives of a dive computer to the Nerelio dive log")
# The about box's version, also printed by nerelio --version.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Whatever the tree's build type, the packaged programs carry no symbols or debug sections.
set(CPACK_STRIP_FILES ON)
# A Secret Service keeps the session between runs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
include(CPack)
