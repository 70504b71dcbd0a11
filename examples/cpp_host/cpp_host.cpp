// A C++ host of the module, found with CMake's find_package(h265dec):
//   cmake -S examples/cpp_host -B build-cpp-host -DCMAKE_PREFIX_PATH=PREFIX
//   cmake --build build-cpp-host
//   build-cpp-host/cpp_host in.hevc out.yuv
// It hands the module one access unit of an Annex B stream per Decode, frame
// tag 0 for a unit that carries parameter sets, drains at the end and writes
// every picture as raw I420.
#include <h265dec/vcodec.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

struct Unit {
    std::vector<uint8_t> bytes;
    bool carriesParameterSets = false;
};

// The access units of an Annex B stream: a unit ends where, after its
// slices, an access unit delimiter, a parameter set, a prefix SEI or the
// first slice of the next picture begins.
std::vector<Unit> AccessUnits(const std::vector<uint8_t>& s) {
    std::vector<Unit> units(1);
    bool slices = false;
    size_t begin = 0;
    for (size_t i = 0; i + 5 < s.size(); ++i) {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
        const unsigned type = (s[i + 3] >> 1) & 0x3F;
        const bool firstSlice = type < 32 && (s[i + 5] & 0x80) != 0;
        const bool leading = (type >= 32 && type <= 35) || type == 39;
        const size_t start = i > 0 && s[i - 1] == 0 ? i - 1 : i;
        if (slices && (firstSlice || leading)) {
            units.back().bytes.assign(s.begin() + begin, s.begin() + start);
            units.emplace_back();
            begin = start;
            slices = false;
        }
        slices = slices || type < 32;
        units.back().carriesParameterSets |= type >= 32 && type <= 34;
        i += 2;
    }
    units.back().bytes.assign(s.begin() + begin, s.end());
    return units;
}

struct Output {
    std::FILE* file;
    long pictures;
};

}  // namespace

static void OnFrame(void* user, uint8_t* frame, int32_t frameSize, uint32_t frameTag, float) {
    // frame: Y (w*h bytes), then U and V ((w/2)*(h/2) bytes each); valid until the next call.
    Output* out = static_cast<Output*>(user);
    std::fwrite(frame, 1, static_cast<size_t>(frameSize), out->file);
    ++out->pictures;
    (void)frameTag;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN.hevc OUT.yuv\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
    Output out = {std::fopen(argv[2], "wb"), 0};
    if (stream.empty() || out.file == nullptr) return 2;
    void* user = &out;

    VCodec* codec = nullptr;
    create(&codec);
    codec->SetFrameCallback(user, OnFrame, 0);
    OpenSettings settings = {};
    settings.coreCount = 4;
    codec->Open(settings);
    uint32_t nextTag = 1;
    for (const Unit& unit : AccessUnits(stream))
        codec->Decode(unit.bytes.data(), static_cast<int32_t>(unit.bytes.size()),
                      unit.carriesParameterSets ? 0 : nextTag++, 0);
    int32_t tag = static_cast<int32_t>(nextTag);
    codec->Control(H265DEC_KEY_DRAIN, &tag, 0);   // optional: the pictures still held back
    codec->Close();
    release(codec);

    std::fclose(out.file);
    std::printf("%ld pictures\n", out.pictures);
    return out.pictures > 0 ? 0 : 1;
}
