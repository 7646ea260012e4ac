# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads:
# std::thread and Qt's threads need them). Used by scripts/windows.sh, for Qt
# and the libraries it builds as for Tessivo itself.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESSIVO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESSIVO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSIVO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSIVO_MINGW}-windres)

# Libraries and headers come from the cross compiler's own tree and from the
# prefixes given (Qt and the libraries built for Windows), never from this
# Linux machine's; programs (moc, rcc, uic) are the machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/${TESSIVO_MINGW} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
