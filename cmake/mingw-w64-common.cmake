# What both Windows toolchain files share (toolchain-i686-w64-mingw32.cmake,
# toolchain-x86_64-w64-mingw32.cmake): the distribution's MinGW-w64 compilers for
# H265DEC_MINGW_HOST, the static FFmpeg and GoogleTest of the build folder, and Wine
# as the emulator that runs every test program.
# FFmpeg and GoogleTest are looked for in H265DEC_FFMPEG_PREFIX and H265DEC_GTEST_PREFIX,
# by default ffmpeg-install/ and gtest-install/ in the build folder (where
# scripts/windows/build.sh links the one and build-gtest.sh puts the other). Programs built here run under Wine through
# scripts/windows/wine-run.sh, so ctest and gtest_discover_tests work as on Linux.

set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model: std::mutex and std::thread exist only there in GCC 12.
set(CMAKE_C_COMPILER ${H265DEC_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${H265DEC_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${H265DEC_MINGW_HOST}-windres)
set(CMAKE_AR ${H265DEC_MINGW_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${H265DEC_MINGW_HOST}-ranlib CACHE FILEPATH "")
set(CMAKE_DLLTOOL ${H265DEC_MINGW_HOST}-dlltool CACHE FILEPATH "")

if(NOT H265DEC_FFMPEG_PREFIX)
  set(H265DEC_FFMPEG_PREFIX "${CMAKE_BINARY_DIR}/ffmpeg-install")
endif()
set(H265DEC_FFMPEG_PREFIX "${H265DEC_FFMPEG_PREFIX}" CACHE PATH
  "Static FFmpeg for the target (scripts/build-libavcodec.sh)")
# GoogleTest built for the target (scripts/windows/build-gtest.sh), found by find_package.
if(NOT H265DEC_GTEST_PREFIX)
  set(H265DEC_GTEST_PREFIX "${CMAKE_BINARY_DIR}/gtest-install")
endif()
set(H265DEC_GTEST_PREFIX "${H265DEC_GTEST_PREFIX}" CACHE PATH
  "GoogleTest for the target (scripts/windows/build-gtest.sh)")
# try_compile projects get their own build folder: hand the prefixes on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES H265DEC_FFMPEG_PREFIX H265DEC_GTEST_PREFIX
  H265DEC_WINEPREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${H265DEC_MINGW_HOST} "${H265DEC_FFMPEG_PREFIX}"
  "${H265DEC_GTEST_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the target's FFmpeg only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${H265DEC_FFMPEG_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Nothing of the compiler's runtime may be left for the host to provide: libgcc,
# libstdc++ and winpthread all go into each binary, which then imports system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# One Wine prefix (about 600 MB) per build folder; builds that share a folder share it.
if(NOT H265DEC_WINEPREFIX)
  set(H265DEC_WINEPREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
endif()
set(H265DEC_WINEPREFIX "${H265DEC_WINEPREFIX}" CACHE PATH "Wine prefix the test programs run in")
get_filename_component(_h265dec_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${_h265dec_root}/scripts/windows/wine-run.sh;--prefix;${H265DEC_WINEPREFIX};--arch;${H265DEC_WINE_ARCH}")
