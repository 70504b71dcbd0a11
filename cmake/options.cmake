# Every option of the build, in one place (the cross toolchains add the
# prefixes of their own dependencies in cmake/mingw-w64-common.cmake).

# What is built. Built into another project (add_subdirectory): the module
# alone unless asked.
if(CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  set(H265DEC_TOP_LEVEL ON)
else()
  set(H265DEC_TOP_LEVEL OFF)
endif()
option(H265DEC_BUILD_TESTS "Build the test suite" ${H265DEC_TOP_LEVEL})
option(H265DEC_BUILD_TOOLS "Build the h265dec command-line host" ${H265DEC_TOP_LEVEL})
option(H265DEC_BUILD_BENCH "Build the benchmarks" OFF)
option(H265DEC_BUILD_FUZZERS "Link the fuzz entries with libFuzzer (clang only)" OFF)

# How it is built.
set(H265DEC_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined")
# The hook that makes the Nth allocation fail (src/common/alloc_fault.h), for
# the tests that walk every allocation. Without it the allocation points cost
# nothing and the suites that arm it are left out.
option(H265DEC_FAULT_INJECTION "Compile the allocation-failure hook the tests arm"
  ${H265DEC_BUILD_TESTS})

# The libavcodec the engine decodes with (cmake/libavcodec.cmake).
option(H265DEC_SYSTEM_LIBAVCODEC "Link the system's shared libavcodec instead of a private static copy" OFF)
set(H265DEC_LIBAVCODEC_PREFIX "" CACHE PATH
  "A static libavcodec from scripts/build-libavcodec.sh (default: built when configuring)")
set(H265DEC_LIBAVCODEC_CC "" CACHE STRING "Compiler for the private libavcodec (default: gcc)")
set(H265DEC_LIBAVCODEC_CFLAGS "" CACHE STRING "Extra compiler flags for the private libavcodec")
set(H265DEC_LIBAVCODEC_LDFLAGS "" CACHE STRING "Extra linker flags for the private libavcodec")
