# Install layout and packages (.deb, .tar.gz). Included from the top-level CMakeLists.txt.
#
#   bin/zerva-runner, zerva-runner-service, zerva-command-bridge, zerva-sandbox
#   share/zerva-runner/assets/ZervaRunner.ico     (found by the resource rule: ../share/zerva-runner)
#   share/applications/zerva-runner.desktop
#   share/icons/hicolor/256x256/apps/zerva-runner.png
#   share/zerva-runner/autostart/zerva-runner.desktop   (example for ~/.config/autostart)
include(GNUInstallDirs)

foreach(target zerva-runner zerva-runner-service zerva-command-bridge zerva-sandbox)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/assets/ZervaRunner.ico
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zerva-runner/assets COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/assets/ZervaRunner.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME zerva-runner.png COMPONENT runtime)

# The entries name the program by absolute path: the package's prefix when packaging, else
# the install prefix.
if(CPACK_PACKAGING_INSTALL_PREFIX)
  set(ZERVA_INSTALL_BINDIR_ABS "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
else()
  set(ZERVA_INSTALL_BINDIR_ABS "${CMAKE_INSTALL_FULL_BINDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zerva-runner.desktop.in
               ${CMAKE_BINARY_DIR}/packaging/zerva-runner.desktop @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/zerva-runner-autostart.desktop.in
               ${CMAKE_BINARY_DIR}/packaging/autostart/zerva-runner.desktop @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/zerva-runner.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT runtime)
install(FILES ${CMAKE_BINARY_DIR}/packaging/autostart/zerva-runner.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zerva-runner/autostart COMPONENT runtime)

set(CPACK_PACKAGE_NAME "zerva-runner")
set(CPACK_PACKAGE_VENDOR "Zerva")
set(CPACK_PACKAGE_CONTACT "Zerva <support@zerva.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zerva Runner: desktop trading runner with tray icon and pairing window")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_FILE_NAME "zerva-runner-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
find_program(ZERVA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ZERVA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core")
include(CPack)
