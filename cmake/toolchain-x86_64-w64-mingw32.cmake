# Cross-build for 64-bit Windows with the distribution's MinGW-w64 compilers, used by
# scripts/windows/build.sh. The DLL alone, by hand:
#   prefix=$(scripts/build-libavcodec.sh win64 | tail -n 1)
#   cmake -S . -B build-win64/dll -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-x86_64-w64-mingw32.cmake \
#     -DH265DEC_FFMPEG_PREFIX=$prefix -DH265DEC_BUILD_TESTS=OFF
#   cmake --build build-win64/dll --target h265dec
# Microsoft's x64 convention keeps the stack 16-byte aligned at every call, as GCC
# assumes: no realignment flags here.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(H265DEC_MINGW_HOST x86_64-w64-mingw32)
set(H265DEC_WINE_ARCH win64)

include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
