# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the POSIX thread model, which
# std::thread and std::mutex need). The libraries come from scripts/windows-deps.sh, whose cache
# holds deps.cmake naming their folders; the programs link everything statically, so they need
# no DLL beside them other than the system's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TILARA_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TILARA_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TILARA_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TILARA_MINGW_HOST}-windres)

if(DEFINED ENV{TILARA_WINDOWS_CACHE})
  set(TILARA_WINDOWS_CACHE "$ENV{TILARA_WINDOWS_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(TILARA_WINDOWS_CACHE "$ENV{XDG_CACHE_HOME}/tilara-windows")
else()
  set(TILARA_WINDOWS_CACHE "$ENV{HOME}/.cache/tilara-windows")
endif()

# While the deps script builds GoogleTest with this file, deps.cmake may not exist yet.
include("${TILARA_WINDOWS_CACHE}/deps.cmake" OPTIONAL RESULT_VARIABLE TILARA_WINDOWS_DEPS_FILE)

set(CMAKE_FIND_ROOT_PATH /usr/${TILARA_MINGW_HOST})
foreach(dir IN ITEMS TILARA_WINDOWS_OPENSSL TILARA_WINDOWS_SODIUM TILARA_WINDOWS_JSON
    TILARA_WINDOWS_GTEST)
  if(DEFINED ${dir})
    list(APPEND CMAKE_FIND_ROOT_PATH "${${dir}}")
  endif()
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(DEFINED TILARA_WINDOWS_OPENSSL)
  set(OPENSSL_ROOT_DIR "${TILARA_WINDOWS_OPENSSL}")
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
if(DEFINED TILARA_WINDOWS_SODIUM)
  # pkg-config must see only the cross-built library, never the Linux one.
  set(ENV{PKG_CONFIG_LIBDIR} "${TILARA_WINDOWS_SODIUM}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# The C and C++ runtimes and winpthreads go into the executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest and gtest_discover_tests run the test programs under Debian's wine.
find_program(TILARA_WINE NAMES wine wine64)
if(TILARA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TILARA_WINE}")
endif()
