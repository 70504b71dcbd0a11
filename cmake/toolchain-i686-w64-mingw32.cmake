# Cross-build for 32-bit Windows with the distribution's MinGW-w64 compilers, used by
# scripts/windows/build.sh. The DLL alone, by hand:
#   prefix=$(scripts/build-libavcodec.sh win32 | tail -n 1)
#   cmake -S . -B build-win32/dll -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake \
#     -DH265DEC_FFMPEG_PREFIX=$prefix -DH265DEC_BUILD_TESTS=OFF
#   cmake --build build-win32/dll --target h265dec
set(CMAKE_SYSTEM_PROCESSOR x86)
set(H265DEC_MINGW_HOST i686-w64-mingw32)
set(H265DEC_WINE_ARCH win32)

# A host built with Microsoft's compiler keeps the stack only 4-byte aligned, while GCC
# assumes 16 on entry: let GCC realign wherever it needs more than 4.
set(CMAKE_C_FLAGS_INIT "-mincoming-stack-boundary=2")
set(CMAKE_CXX_FLAGS_INIT "-mincoming-stack-boundary=2")

include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
