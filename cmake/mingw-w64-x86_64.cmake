# Cross-compiling the Windows program with mingw-w64: the "-posix" compiler
# variant (std::thread and std::mutex on winpthreads), linked statically so
# that quarnfell.exe needs no DLL. The libraries built from Debian's source
# packages (scripts/build-windows-deps) lie under QF_WIN_DEPS_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QF_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QF_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QF_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QF_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${QF_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QF_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

if(NOT QF_WIN_DEPS_PREFIX)
  if(DEFINED ENV{QF_WIN_DEPS_PREFIX})
    set(QF_WIN_DEPS_PREFIX $ENV{QF_WIN_DEPS_PREFIX})
  else()
    set(QF_WIN_DEPS_PREFIX /var/cache/quarnfell-win/prefix)
  endif()
endif()
set(QF_WIN_DEPS_PREFIX ${QF_WIN_DEPS_PREFIX} CACHE PATH "Libraries built for the Windows target")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QF_WIN_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${QF_MINGW_TRIPLET} ${QF_WIN_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only at the target's libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${QF_WIN_DEPS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Windows 10 is the oldest system the program is built for.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
