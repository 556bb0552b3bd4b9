# Cross-compiles the Qt-free part for 64-bit Windows with Debian's mingw-w64 (posix thread
# model, which std::thread needs) and runs what it builds under wine, so ctest works as usual.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained executables: no mingw runtime DLLs to put beside them in the prefix.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# A prefix of the build's own, created on first use, keeps the user's ~/.wine out of it.
if(NOT PELMORA_WINEPREFIX)
    set(PELMORA_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${PELMORA_WINEPREFIX} WINEDEBUG=-all wine)
