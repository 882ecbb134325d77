# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (POSIX thread model, needed for
# std::thread and std::mutex). Dependencies come from ZERVA_WINDOWS_DEPS, which
# scripts/build-windows fills from Debian's source packages. Test programs run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZERVA_MINGW_TRIPLET x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${ZERVA_MINGW_TRIPLET}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZERVA_MINGW_TRIPLET}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ZERVA_MINGW_TRIPLET}-windres REQUIRED)

if(NOT ZERVA_WINDOWS_DEPS)
  set(ZERVA_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/prefix")
endif()
get_filename_component(ZERVA_WINDOWS_DEPS "${ZERVA_WINDOWS_DEPS}" ABSOLUTE)
set(ZERVA_WINDOWS_DEPS "${ZERVA_WINDOWS_DEPS}" CACHE PATH "Prefix of the Windows builds of the dependencies")

set(CMAKE_FIND_ROOT_PATH /usr/${ZERVA_MINGW_TRIPLET} ${ZERVA_WINDOWS_DEPS})
set(CMAKE_PREFIX_PATH ${ZERVA_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wide Win32 API everywhere; Windows 10 APIs; no min/max macros to fight std::min.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
# One self-contained .exe each: no mingw runtime DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# CTest runs the test programs under wine with the project's own prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run")
