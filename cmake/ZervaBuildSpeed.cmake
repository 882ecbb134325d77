# Build-time levers; the figures behind them are in bench/README.md ("Build and CI times").

option(ZERVA_PCH "Precompile the heavy library headers once per kind of target" ON)
option(ZERVA_UNITY_TESTS "Compile each test program's files in batches (unity build)" ON)

# Most of a unit's front-end time goes to these headers (a test unit preprocesses to ~170k lines).
# "core": the product's libraries; "test": the test programs, which add GoogleTest/GoogleMock and
# cpp-httplib. A unit must still include what it uses: scripts/tidy checks it without the PCH.
set(ZERVA_PCH_HEADERS_core
    <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <string>
    <string_view> <thread> <vector> <nlohmann/json.hpp> <spdlog/spdlog.h> <fmt/format.h>)
set(ZERVA_PCH_HEADERS_test ${ZERVA_PCH_HEADERS_core} <gtest/gtest.h> <gmock/gmock.h>)
if(NOT WIN32)
  # On Windows cpp-httplib is the whole header-only library; only the Linux tests use it widely.
  list(APPEND ZERVA_PCH_HEADERS_test <httplib.h>)
endif()

# zerva_precompile(target KIND): the first target of a KIND builds its precompiled header, the
# later ones reuse it, so it is compiled once per kind and tree (GCC rejects a header built with
# other flags; -Winvalid-pch with -Werror makes that a build error, not a silent slow build).
function(zerva_precompile target kind)
  if(NOT ZERVA_PCH)
    return()
  endif()
  # Qt's targets compile position-independent, which a header precompiled without it cannot serve.
  get_target_property(libs ${target} LINK_LIBRARIES)
  if(libs MATCHES "(^|;)(Qt6::[A-Za-z]+|zerva_ui)(;|$)")
    return()
  endif()
  # GCC 12 at -O2 reports a false -Warray-bounds in std::string's operator+ on a literal and a
  # constant of known length once <string> comes from a precompiled header; these units compile
  # without it.
  get_target_property(sources ${target} SOURCES)
  foreach(s IN LISTS sources)
    if(s MATCHES "(^|/)(env_text|env_text_test|env_template_test)\\.cpp$")
      set_source_files_properties(${s} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  get_property(donor GLOBAL PROPERTY ZERVA_PCH_DONOR_${kind})
  if(donor)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  else()
    target_precompile_headers(${target} PRIVATE ${ZERVA_PCH_HEADERS_${kind}})
    set_property(GLOBAL PROPERTY ZERVA_PCH_DONOR_${kind} ${target})
  endif()
endfunction()

# zerva_unity_test(target): a test program's files compile ZERVA_UNITY_BATCH at a time, which
# parses the shared headers and instantiates the shared templates once per batch instead of once
# per file. So the file-local names (anonymous namespaces, static functions) must differ between
# the files of one program: the asan-ubsan preset compiles each program as one batch (0), so CI
# fails on a clash whichever batches the files fall into here.
set(ZERVA_UNITY_BATCH 8 CACHE STRING "Test files per unity batch (0: the whole program)")
function(zerva_unity_test target)
  if(NOT ZERVA_UNITY_TESTS)
    return()
  endif()
  # scripts/tidy checks a batch as the build compiles it; including .cpp files is the point here.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZERVA_UNITY_BATCH}
    UNITY_BUILD_CODE_BEFORE_INCLUDE "// NOLINTNEXTLINE(bugprone-suspicious-include)")
  # The units compiled without the precompiled header (above) stay on their own.
  get_target_property(sources ${target} SOURCES)
  foreach(s IN LISTS sources)
    get_source_file_property(skip ${s} SKIP_PRECOMPILE_HEADERS)
    if(skip)
      set_source_files_properties(${s} PROPERTIES SKIP_UNITY_BUILD_INCLUDE ON)
    endif()
  endforeach()
endfunction()

# The sanitizer trees run only the tests of our own code (scripts/test names the others); the
# programs that only those others use are left out of their build.
option(ZERVA_EXTERNAL_CHECK_PROGRAMS "Build the hosts that only the wine and browser tests use" ON)
function(zerva_prune_external_check_programs)
  if(ZERVA_EXTERNAL_CHECK_PROGRAMS)
    return()
  endif()
  foreach(t test_windows_programs bridge_host)
    if(TARGET ${t})
      set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endforeach()
endfunction()
