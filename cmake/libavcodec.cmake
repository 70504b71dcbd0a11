# The libavcodec + libavutil the engine decodes with, as the imported target
# PkgConfig::LIBAV.
#
# By default the module carries its own static, HEVC-only copy, built by
# scripts/build-libavcodec.sh when the project is configured (cached, so only the
# first configure of a checkout or cache builds it) and linked with all of its
# symbols hidden: a host that uses libavcodec itself never meets the module's.
# H265DEC_SYSTEM_LIBAVCODEC=ON links the system's shared libraries instead, for
# packagers; there the module and the host share libavutil's one log callback.
# A cross build (the Windows toolchain files) finds its static copy through
# pkg-config in the toolchain's prefix.
# Its options are in cmake/options.cmake.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# The system's libraries: the packagers' build links them, and the test host
# that stands for a host with a libavcodec of its own uses them.
if(NOT CMAKE_CROSSCOMPILING)
  pkg_check_modules(SYSTEM_LIBAV IMPORTED_TARGET GLOBAL libavcodec libavutil)
endif()

# Every copy scripts/build-libavcodec.sh builds carries patches/libavcodec/:
# the private one, and the static one of a cross build's toolchain prefix
# (H265DEC_LIBAVCODEC_PATCHED: the engine and the tests read it).
if(H265DEC_SYSTEM_LIBAVCODEC)
  set(H265DEC_LIBAVCODEC_PATCHED OFF)
else()
  set(H265DEC_LIBAVCODEC_PATCHED ON)
endif()

if(CMAKE_CROSSCOMPILING OR H265DEC_SYSTEM_LIBAVCODEC)
  set(H265DEC_PRIVATE_LIBAVCODEC OFF)
  pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET GLOBAL libavcodec libavutil)
  return()
endif()
set(H265DEC_PRIVATE_LIBAVCODEC ON)

if(NOT H265DEC_LIBAVCODEC_PREFIX)
  set(_script ${PROJECT_SOURCE_DIR}/scripts/build-libavcodec.sh)
  set(_args)
  if(H265DEC_LIBAVCODEC_CC)
    list(APPEND _args --cc ${H265DEC_LIBAVCODEC_CC})
  endif()
  if(H265DEC_LIBAVCODEC_CFLAGS)
    list(APPEND _args --cflags ${H265DEC_LIBAVCODEC_CFLAGS})
  endif()
  if(H265DEC_LIBAVCODEC_LDFLAGS)
    list(APPEND _args --ldflags ${H265DEC_LIBAVCODEC_LDFLAGS})
  endif()
  message(STATUS "libavcodec: scripts/build-libavcodec.sh ${_args} linux-x86_64")
  execute_process(COMMAND ${_script} ${_args} linux-x86_64
    OUTPUT_VARIABLE _out RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "scripts/build-libavcodec.sh failed (${_rc})")
  endif()
  string(REGEX REPLACE ".*\n" "" _libav_prefix "${_out}")
  # A new or changed patch, or a change of the script, builds again.
  file(GLOB _patches CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/patches/libavcodec/*.patch)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_script} ${_patches})
else()
  set(_libav_prefix ${H265DEC_LIBAVCODEC_PREFIX})
endif()
message(STATUS "libavcodec: private static copy in ${_libav_prefix}")

foreach(_lib avcodec avutil)
  if(NOT EXISTS ${_libav_prefix}/lib/lib${_lib}.a)
    message(FATAL_ERROR "no ${_libav_prefix}/lib/lib${_lib}.a")
  endif()
endforeach()
# libavutil's allocation calls (all of libavcodec's memory passes through its
# mem.c) renamed, so they land in src/engine/libav_memory.cpp and pass the
# module's allocation hook.
find_program(H265DEC_OBJCOPY NAMES objcopy REQUIRED)
set(_avutil ${PROJECT_BINARY_DIR}/libavutil/libavutil.a)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/libavutil)
execute_process(COMMAND ${H265DEC_OBJCOPY}
    --redefine-sym posix_memalign=h265dec_libav_posix_memalign
    --redefine-sym realloc=h265dec_libav_realloc
    ${_libav_prefix}/lib/libavutil.a ${_avutil}
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "objcopy could not rename libavutil's allocation calls")
endif()
add_library(PkgConfig::LIBAV INTERFACE IMPORTED GLOBAL)
target_include_directories(PkgConfig::LIBAV SYSTEM INTERFACE ${_libav_prefix}/include)
# What the libraries' pkg-config files name besides themselves: threads, libm, libatomic.
target_link_libraries(PkgConfig::LIBAV INTERFACE ${_libav_prefix}/lib/libavcodec.a ${_avutil}
  h265dec_libav_memory Threads::Threads m atomic)
