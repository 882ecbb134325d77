# Install layout and packages (.deb, .tar.gz). Included from the top-level CMakeLists.txt.
#
#   bin/zerva-runner, zerva-runner-service, zerva-command-bridge
#   share/zerva-runner/assets/ZervaRunner.ico     (found by the resource rule: ../share/zerva-runner)
#   share/applications/zerva-runner.desktop
#   share/icons/hicolor/256x256/apps/zerva-runner.png
#   share/zerva-runner/autostart/zerva-runner.desktop   (example for ~/.config/autostart)
#
# zerva-sandbox is a developer tool run from the build tree (its console files live in the
# source tree): it is not installed, so the user's package holds only the product.
include(GNUInstallDirs)

foreach(target zerva-runner zerva-runner-service zerva-command-bridge)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/assets/ZervaRunner.ico
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zerva-runner/assets COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/assets/ZervaRunner.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME zerva-runner.png COMPONENT runtime)

# The entries name the program by absolute path under the prefix the install actually uses
# (`cmake --install --prefix DIR`, or /usr inside a package), so they are written at install
# time rather than at configure time.
set(ZERVA_DESKTOP_STAGE "${CMAKE_BINARY_DIR}/packaging/install-time")
foreach(pair "zerva-runner:zerva-runner" "zerva-runner-autostart:autostart/zerva-runner")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 template)
  list(GET pair 1 entry)
  install(CODE "
    set(ZERVA_INSTALL_BINDIR_ABS \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/${template}.desktop.in\"
                   \"${ZERVA_DESKTOP_STAGE}/${entry}.desktop\" @ONLY)" COMPONENT runtime)
endforeach()
install(FILES ${ZERVA_DESKTOP_STAGE}/zerva-runner.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT runtime)
install(FILES ${ZERVA_DESKTOP_STAGE}/autostart/zerva-runner.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zerva-runner/autostart COMPONENT runtime)

set(CPACK_PACKAGE_NAME "zerva-runner")
set(CPACK_PACKAGE_VENDOR "Zerva")
set(CPACK_PACKAGE_CONTACT "Zerva <support@zerva.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zerva Runner: desktop trading runner with tray icon and pairing window")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR "DEB;TGZ")
# A package that still carries the sandbox's loopback addresses says so in its name, so it is
# never mistaken for a release (a release build sets the ZERVA_DEPLOY_* values).
set(ZERVA_PACKAGE_FLAVOUR "")
if(ZERVA_DEPLOY_IS_SANDBOX)
  set(ZERVA_PACKAGE_FLAVOUR "-sandbox")
endif()
set(CPACK_PACKAGE_FILE_NAME
    "zerva-runner-${PROJECT_VERSION}${ZERVA_PACKAGE_FLAVOUR}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(CPACK_DEBIAN_FILE_NAME "zerva-runner_${PROJECT_VERSION}${ZERVA_PACKAGE_FLAVOUR}_amd64.deb")
else()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
endif()
# The programs carry their debug information in the build tree only.
set(CPACK_STRIP_FILES TRUE)
find_program(ZERVA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ZERVA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core")
include(CPack)
