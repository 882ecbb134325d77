# The test programs of the Windows build, run under wine by CTest (the toolchain's emulator).
# Only the sources that need no in-process sandbox and no POSIX-only call are built here; the
# service's end-to-end run under wine against the native sandbox is tests/windows/CMakeLists.txt's
# job in the Linux build.
add_library(zerva_test_support INTERFACE)
target_include_directories(zerva_test_support INTERFACE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_link_libraries(zerva_test_support INTERFACE zerva_net zerva_common GTest::gtest GTest::gmock PkgConfig::HTTPLIB)

# One CTest entry per program: each wine start costs about a second, so per-case entries
# would cost minutes.
function(zerva_windows_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/tests/)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zerva_test_support GTest::gtest_main GTest::gmock)
  zerva_warnings(${name})
  zerva_precompile(${name} test)
  add_test(NAME windows_${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(windows_${name} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS windows)
endfunction()

zerva_windows_test(test_common
  SOURCES unit/common/crypto_test.cpp unit/common/settings_test.cpp unit/common/text_forms_test.cpp
          unit/common/logging_test.cpp
  LIBS zerva_common)
zerva_windows_test(test_platform
  SOURCES unit/platform/environment_test.cpp unit/platform/single_instance_test.cpp
          windows/paths_win32_test.cpp
  LIBS zerva_platform)
zerva_windows_test(test_platform_profile
  SOURCES unit/platform/profile/non_ascii_profile_test.cpp
  LIBS zerva_runner zerva_shell)
zerva_windows_test(test_net_proxy
  SOURCES windows/system_proxy_win32_test.cpp
  LIBS zerva_net)
zerva_windows_test(test_bridge
  SOURCES windows/bridge_socket_win32_test.cpp
  LIBS zerva_bridge)
zerva_windows_test(test_exchange
  SOURCES unit/exchange/bybit_client_test.cpp unit/exchange/bybit_bridge_rules_test.cpp
  LIBS zerva_exchange)

# The native front end draws and takes mouse messages: wine needs an X display for its windows,
# so this one runs inside xvfb-run (skipped, 77, where it is missing).
add_executable(test_ui_win32 ${CMAKE_SOURCE_DIR}/tests/windows/ui_win32_test.cpp)
target_link_libraries(test_ui_win32 PRIVATE zerva_ui_win32 zerva_test_support GTest::gtest_main GTest::gmock)
zerva_warnings(test_ui_win32)
# The desktop program, read as a resource file: the icon it embeds (wine sees / as Z:).
add_dependencies(test_ui_win32 zerva-runner)
target_compile_definitions(test_ui_win32 PRIVATE ZERVA_RUNNER_EXE="Z:$<TARGET_FILE:zerva-runner>")
# Text written to a console, read back from its screen buffer.
add_executable(test_console_win32 ${CMAKE_SOURCE_DIR}/tests/windows/console_win32_test.cpp)
target_link_libraries(test_console_win32 PRIVATE zerva_platform zerva_test_support GTest::gtest_main)
zerva_warnings(test_console_win32)
find_program(ZERVA_XVFB_RUN xvfb-run)
if(ZERVA_XVFB_RUN)
  add_test(NAME windows_test_ui_win32
           COMMAND ${ZERVA_XVFB_RUN} -a -s "-screen 0 1280x800x24"
                   ${CMAKE_SOURCE_DIR}/cmake/wine-run $<TARGET_FILE:test_ui_win32> --gtest_brief=1)
  set_tests_properties(windows_test_ui_win32 PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS windows)
  # Wine's console keeps a screen buffer to read back only with a display.
  add_test(NAME windows_test_console_win32
           COMMAND ${ZERVA_XVFB_RUN} -a ${CMAKE_SOURCE_DIR}/cmake/wine-run $<TARGET_FILE:test_console_win32>
                   --gtest_brief=1)
  set_tests_properties(windows_test_console_win32 PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77 LABELS windows)
endif()
