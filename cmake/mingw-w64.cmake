# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads), used by
# scripts/test-windows. The libraries Debian has no MinGW build of (libmicrohttpd, libcurl,
# GoogleTest) are looked up under PLOVARIN_MINGW_PREFIX, where that script installs
# them; zlib comes from libz-mingw-w64-dev in the compiler's own tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PLOVARIN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PLOVARIN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PLOVARIN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PLOVARIN_MINGW_TRIPLET}-windres)

# The prefix comes from the command line or the environment; try_compile projects read this
# file again and only see what is passed on to them.
if(NOT PLOVARIN_MINGW_PREFIX AND DEFINED ENV{PLOVARIN_MINGW_PREFIX})
    set(PLOVARIN_MINGW_PREFIX "$ENV{PLOVARIN_MINGW_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PLOVARIN_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${PLOVARIN_MINGW_TRIPLET} ${PLOVARIN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the Windows libraries only, never the host's.
if(PLOVARIN_MINGW_PREFIX)
    set(ENV{PKG_CONFIG_LIBDIR} "${PLOVARIN_MINGW_PREFIX}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
endif()

# zlib is linked in, not shipped as one more DLL.
set(ZLIB_LIBRARY /usr/${PLOVARIN_MINGW_TRIPLET}/lib/libz.a CACHE FILEPATH "zlib (static)")
set(ZLIB_INCLUDE_DIR /usr/${PLOVARIN_MINGW_TRIPLET}/include CACHE PATH "zlib headers")

# The GCC runtime, libstdc++ and winpthread go into each executable, so only the libraries
# that must stay DLLs (libmicrohttpd, LGPL) sit beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc")
