// Smoke test of the cross-build under Wine: the static libavcodec opens an HEVC decoder,
// and the Windows calls the platform layer relies on answer. Prints what it finds;
// exits non-zero when the decoder does not open or the processor key is missing.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
}

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// Prints what the decoder library and a few Windows calls report. main opens the decoder with one
// thread and with an automatic count, then reads the processor key; these results decide the exit
// code, while the system figures that follow are only printed. Wide registry text passes through
// narrow for printf: a first call asks for the size including the terminator, a second converts,
// and the terminator is then cut off. Failure of the size call gives "?".
std::string narrow(const wchar_t* w)
{
    const int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return "?";
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, w, -1, &s[0], n, nullptr, nullptr);
    s.resize(static_cast<size_t>(n - 1));
    return s;
}

bool open_decoder(int threads)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx) return false;
    ctx->thread_count = threads;
    const int rc = avcodec_open2(ctx, codec, nullptr);
    // Read after opening, thread_count shows the number libavcodec settled on when 0 asked it to
    // choose.
    std::printf("hevc decoder (thread_count %d): %s, %d threads\n", threads, rc == 0 ? "OK" : "FAILED",
        ctx->thread_count);
    avcodec_free_context(&ctx);
    return rc == 0;
}

bool processor_key()
{
    HKEY key;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0,
        KEY_READ, &key);
    if (rc != ERROR_SUCCESS) {
        std::printf("processor key: RegOpenKeyExW failed (%ld)\n", rc);
        return false;
    }
    DWORD type = 0, mhz = 0, size = sizeof mhz;
    rc = RegQueryValueExW(key, L"~MHz", nullptr, &type, reinterpret_cast<BYTE*>(&mhz), &size);
    // A missing value is only reported; the function fails just when the key itself does not open.
    if (rc == ERROR_SUCCESS)
        std::printf("~MHz: %lu (type %lu, %lu bytes)\n", mhz, type, size);
    else
        std::printf("~MHz: RegQueryValueExW failed (%ld)\n", rc);
    wchar_t name[256] = {};
    // Offering one element less than the array holds keeps the last one zero, so the name is
    // terminated even if the stored text is not.
    size = sizeof name - sizeof name[0];
    rc = RegQueryValueExW(key, L"ProcessorNameString", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    if (rc == ERROR_SUCCESS)
        std::printf("ProcessorNameString: \"%s\" (type %lu, %lu bytes)\n", narrow(name).c_str(), type, size);
    else
        std::printf("ProcessorNameString: RegQueryValueExW failed (%ld)\n", rc);
    RegCloseKey(key);
    return true;
}

void system_info()
{
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    std::printf("GetSystemInfo: %lu processors, architecture %u, type %lu, level %u, revision 0x%04x, "
                "page %lu\n",
        si.dwNumberOfProcessors, si.wProcessorArchitecture, si.dwProcessorType, si.wProcessorLevel,
        si.wProcessorRevision, si.dwPageSize);
    LARGE_INTEGER freq, t0, t1;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&t0);
    Sleep(50);
    QueryPerformanceCounter(&t1);
    // Ticks over frequency give seconds: 500,000 ticks at 10 MHz are 50.0 ms.
    std::printf("QueryPerformanceFrequency: %lld Hz; Sleep(50) = %.1f ms\n", freq.QuadPart,
        1000.0 * static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(freq.QuadPart));
    std::printf("ANSI code page: %u\n", GetACP());
}

}  // namespace

int main()
{
    std::printf("libavcodec %s (%u)\n", av_version_info(), avcodec_version());
    bool ok = open_decoder(1);
    // The call stands left of && so that it runs even after an earlier failure.
    ok = open_decoder(0) && ok;
    ok = processor_key() && ok;
    system_info();
    std::printf("%s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}
