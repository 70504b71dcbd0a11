// In-process measurements: the module's Decode against bare libavcodec on the
// same access units, the delivery copy against one memcpy, and several decoder
// objects side by side. Run by bench/run.py; can be run by hand:
//
//   h265dec_bench [--stream=FILE] [--many-stream=FILE] [--units=N] [benchmark flags]
//   h265dec_bench --delay --stream=FILE   (pictures held back per mode, as JSON lines)
//   h265dec_bench --passes=N --variant=module|libavcodec [--cores=C] [--mode=M] --stream=FILE
//                 (N passes of one side alone, for perf stat; one JSON line)
//   h265dec_bench --pairs=N [--cores=C] [--mode=M] [--units=U] --stream=FILE
//                 (N pairs of passes, module and bare libavcodec back to back; a JSON line each)
//   h265dec_bench --core-pairs=N --cores=C [--mode=M] [--units=U] --stream=FILE
//                 (N pairs of passes, the module at C cores and at one core back to back)
// The module decodes with key 273 on, as the command-line host does;
// --one-copy=0 leaves it off (each picture through the plane block).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <time.h>

#include "bitstream/annexb_splitter.h"
#include "codec/h265dec.h"
#include "bitstream/nal_reader.h"
#include "bitstream/sps_reader.h"
#include "common/block_placement.h"
#include "engine/picture_convert.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace h265dec {
namespace bench {
namespace {

std::string g_streamPath = H265DEC_BENCH_DEFAULT_STREAM;
std::string g_manyStreamPath = H265DEC_BENCH_DEFAULT_STREAM;
size_t g_unitLimit = 100;
// Key 273 for the module's side; --one-copy=0 measures the default path.
bool g_oneCopy = true;

// Holds the same bytes twice, so that neither decoder has to build its input inside the timed
// loop. It has no destructor: whoever holds the final copy of the packet pointer must free it,
// which Stream does.
struct Unit {
    std::vector<uint8_t> data;
    bool hasParameterSets = false;
    bool hasSlices = false;
    AVPacket* packet = nullptr;  // padded, reference-counted copy for libavcodec
};

// Owns the packets of its units. Copying is deleted because two copies would hold the same raw
// packet pointers and free them twice.
struct Stream {
    std::vector<Unit> units;
    // Taken from the last SPS that parsed; stays 0 when none did. ReportDelay prints it beside the
    // measured delay.
    uint32_t reorderDepth = 0;
    bool loaded = false;
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() {
        for (Unit& unit : units) av_packet_free(&unit.packet);
    }
};

bool LoadStream(const std::string& path, size_t limit, Stream* stream) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The whole file is pushed and finished before the first Pop, so the last access unit, which
    // no later start code ends, is complete too.
    AnnexBSplitter splitter;
    splitter.Push(bytes.data(), bytes.size());
    splitter.Finish();
    AccessUnit au;
    // Pop runs before the limit is tested, so with a limit of 100 a 101st unit is taken out and
    // dropped, and the stream keeps 100.
    while (splitter.Pop(&au) && (limit == 0 || stream->units.size() < limit)) {
        Unit unit;
        unit.data = au.data;
        unit.hasParameterSets = au.hasParameterSets;
        unit.hasSlices = std::any_of(au.nalTypes.begin(), au.nalTypes.end(), IsVclNal);
        unit.packet = av_packet_alloc();
        // av_new_packet allocates the padding behind the data that libavcodec's bitstream readers
        // need. On failure the packet is freed here because the unit is not yet in the stream,
        // where ~Stream would find it; loaded stays false.
        if (unit.packet == nullptr || av_new_packet(unit.packet, static_cast<int>(au.data.size())) < 0) {
            av_packet_free(&unit.packet);
            return false;
        }
        std::memcpy(unit.packet->data, au.data.data(), au.data.size());
        NalReader reader(au.data.data(), au.data.size());
        NalUnit nal;
        // Goes through every NAL unit without stopping at the first SPS, so a later one that
        // parses replaces the depth of an earlier one.
        while (reader.Next(&nal)) {
            SequenceInfo info;
            if (nal.type == kNalSps &&
                ParseSps(au.data.data() + nal.payloadOffset, nal.payloadSize, &info) == ParseStatus::kOk)
                stream->reorderDepth = info.maxNumReorderPics;
        }
        // The move copies the raw packet pointer, and the local unit goes away without freeing it,
        // so ownership passes to the stream.
        stream->units.push_back(std::move(unit));
    }
    stream->loaded = !stream->units.empty();
    return stream->loaded;
}

// Loads once, on the first call, and keeps the result for the life of the process. The stream is
// declared before the flag whose initializer fills it; callers test loaded rather than the flag.
const Stream& MainStream() {
    static Stream stream;
    static const bool ok = LoadStream(g_streamPath, g_unitLimit, &stream);
    (void)ok;
    return stream;
}

const Stream& ManyStream() {
    // Initialization of a function-local static is guarded by the language, so when several
    // benchmark threads arrive together one loads the file and the others wait for it.
    static Stream stream;
    static const bool ok = LoadStream(g_manyStreamPath, g_unitLimit, &stream);
    (void)ok;
    return stream;
}

// --- The module's Decode --------------------------------------------------

struct Delivery {
    // Counts for a single pass. DecodeWithModule counts slices from 0 on each call, so a reused
    // Delivery would break the unsigned difference behind maxHeld: 1 slice minus 100 earlier
    // pictures wraps to a huge number.
    uint64_t pictures = 0;
    int64_t firstAfterUnits = -1;  // units passed when the first picture came out
    uint64_t unitsPassed = 0;
    uint64_t maxHeld = 0;
};

// Runs inside Decode or the drain, on the calling thread, so the counters need no lock. Since
// unitsPassed is raised before Decode, a first picture that comes out during the third call is
// recorded as 3.
void OnFrame(void* user, uint8_t* frame, int32_t, uint32_t, float) {
    auto* d = static_cast<Delivery*>(user);
    benchmark::DoNotOptimize(frame[0]);
    if (d->firstAfterUnits < 0) d->firstAfterUnits = static_cast<int64_t>(d->unitsPassed);
    ++d->pictures;
}

// The module as a host drives it. Each pass decodes every unit, then drains;
// the object stays open between passes, as for a host decoding a long stream.
class ModuleSide {
public:
    explicit ModuleSide(Delivery* delivery) : delivery_(delivery) {}
    bool Open(int cores, int mode) {
        codec_.SetFrameCallback(delivery_, OnFrame, 0);
        int32_t value = mode;
        codec_.Control(H265DEC_KEY_THREAD_MODE, &value, 0);
        value = H265DEC_CAPACITY_MAX;  // as the command-line host: every conformant size
        codec_.Control(H265DEC_KEY_CAPACITY, &value, 0);
        value = g_oneCopy ? 1 : 0;  // as the command-line host: each picture copied once
        codec_.Control(H265DEC_KEY_ONE_COPY, &value, 0);
        OpenSettings settings{};
        settings.coreCount = cores;
        return codec_.Open(settings) != 0;
    }
    // Pictures delivered by the pass.
    uint64_t Pass(const Stream& stream) {
        const uint64_t before = delivery_->pictures;
        uint64_t slices = 0;
        for (const Unit& unit : stream.units) {
            const uint32_t frameTag = unit.hasParameterSets ? 0 : ++tag_;
            ++delivery_->unitsPassed;
            if (unit.hasSlices) ++slices;
            codec_.Decode(unit.data.data(), static_cast<int32_t>(unit.data.size()), frameTag, 0);
            delivery_->maxHeld = std::max<uint64_t>(delivery_->maxHeld, slices - (delivery_->pictures - before));
        }
        int32_t drainTag = static_cast<int32_t>(++tag_);
        codec_.Control(H265DEC_KEY_DRAIN, &drainTag, 0);
        return delivery_->pictures - before;
    }
    ~ModuleSide() { codec_.Close(); }

private:
    H265Dec codec_;
    Delivery* delivery_;
    uint32_t tag_ = 0;
};

// One pass over the stream as a host makes it: open, every unit, drain, close.
bool DecodeWithModule(const Stream& stream, int cores, int mode, Delivery* delivery) {
    ModuleSide module(delivery);
    if (!module.Open(cores, mode)) return false;
    module.Pass(stream);
    return true;
}

void BM_ModuleDecode(benchmark::State& state) {
    const Stream& stream = MainStream();
    if (!stream.loaded) return state.SkipWithError("no stream");
    const int cores = static_cast<int>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    uint64_t pictures = 0;
    // Open, drain and Close are inside the timed loop, so the rate is that of complete passes and
    // not of steady decoding alone.
    for (auto _ : state) {
        Delivery delivery;
        if (!DecodeWithModule(stream, cores, mode, &delivery)) return state.SkipWithError("open failed");
        pictures += delivery.pictures;
    }
    state.counters["pictures_per_s"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}

// --- Bare libavcodec ------------------------------------------------------

// Bare libavcodec send/receive of the same units with the same thread
// settings. Each pass sends every unit, then drains and flushes.
class BareSide {
public:
    bool Open(int threads, bool frameThreads) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        context_ = avcodec_alloc_context3(codec);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (context_ == nullptr || frame_ == nullptr || packet_ == nullptr) return false;
        context_->thread_count = threads;
        context_->thread_type = frameThreads ? (FF_THREAD_FRAME | FF_THREAD_SLICE) : FF_THREAD_SLICE;
        // The same slice-thread pipeline as the module's engine in low delay.
        if (!frameThreads && threads > 1) av_opt_set_int(context_->priv_data, "pipeline", 1, 0);
        return avcodec_open2(context_, codec, nullptr) == 0;
    }
    // Pictures received in the pass.
    uint64_t Pass(const Stream& stream) {
        uint64_t pictures = 0;
        auto receive = [&] {
            while (avcodec_receive_frame(context_, frame_) == 0) {
                benchmark::DoNotOptimize(frame_->data[0][0]);
                ++pictures;
                av_frame_unref(frame_);
            }
        };
        for (const Unit& unit : stream.units) {
            av_packet_ref(packet_, unit.packet);
            while (avcodec_send_packet(context_, packet_) == AVERROR(EAGAIN)) receive();
            av_packet_unref(packet_);
            receive();
        }
        avcodec_send_packet(context_, nullptr);
        receive();
        avcodec_flush_buffers(context_);
        return pictures;
    }
    ~BareSide() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }

private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

bool DecodeWithLibavcodec(const Stream& stream, int threads, bool frameThreads, uint64_t* pictures) {
    BareSide bare;
    if (!bare.Open(threads, frameThreads)) return false;
    *pictures += bare.Pass(stream);
    return true;
}

void BM_LibavcodecDecode(benchmark::State& state) {
    const Stream& stream = MainStream();
    if (!stream.loaded) return state.SkipWithError("no stream");
    const int threads = static_cast<int>(state.range(0));
    const bool frameThreads = state.range(1) == H265DEC_THREAD_MODE_THROUGHPUT;
    uint64_t pictures = 0;
    for (auto _ : state) {
        if (!DecodeWithLibavcodec(stream, threads, frameThreads, &pictures))
            return state.SkipWithError("libavcodec failed");
    }
    state.counters["pictures_per_s"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}

// Same arguments for both sides: {cores, thread mode}.
void DecodeArgs(benchmark::internal::Benchmark* b) {
    // The order of the names is the order of state.range(0) and state.range(1) in both benchmarks.
    // Real time is used because worker threads do part of the decoding, and CPU time of the
    // calling thread alone would make the threaded rows look too fast.
    b->ArgNames({"cores", "mode"});
    b->Args({1, H265DEC_THREAD_MODE_LOW_DELAY});
    b->Args({4, H265DEC_THREAD_MODE_LOW_DELAY});
    b->Args({4, H265DEC_THREAD_MODE_THROUGHPUT});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_ModuleDecode)->Apply(DecodeArgs);
BENCHMARK(BM_LibavcodecDecode)->Apply(DecodeArgs);

// --- The delivery copy ----------------------------------------------------

constexpr uint32_t kCopyWidth = 1920;
constexpr uint32_t kCopyHeight = 1080;
// 1920 * 1080 * 3 / 2 = 3110400 bytes, one 8-bit 4:2:0 picture. Every copy benchmark reports its
// rate against this number.
constexpr size_t kCopyBytes = size_t{kCopyWidth} * kCopyHeight * 3 / 2;

// Blocks at a given offset within a page. By default the copies' blocks lie
// where the module places them (common/block_placement.h): libavcodec's
// pictures at the start of a page, the plane block and the frame buffer at
// their own offsets, so that the figures measure the copy and not the
// allocator's luck.
struct PageBlock {
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up: with
    // 4096-byte pages, size 5000 and offset 100 give 9195 / 4096 * 4096 = 8192. The fill also
    // touches the pages, so their first-use faults fall outside the timing.
    PageBlock(size_t size, uint8_t fill, size_t pageOffset = 0)
        : base(static_cast<uint8_t*>(std::aligned_alloc(kPageSize, (size + pageOffset + kPageSize - 1) /
                                                                       kPageSize * kPageSize))),
          data(base != nullptr ? base + pageOffset : nullptr) {
        if (data != nullptr) std::memset(data, fill, size);
    }
    // Frees base and not data, which may lie some way into the allocation. A failed allocation
    // leaves base null, which free accepts.
    ~PageBlock() { std::free(base); }
    PageBlock(const PageBlock&) = delete;
    PageBlock& operator=(const PageBlock&) = delete;
    // Must stay declared before data: members are initialized in declaration order, and data is
    // computed from base.
    uint8_t* base;
    uint8_t* data;
};

// The plane block as the engine lays it out for a 1920x1080 sequence.
struct CopyBuffers {
    PageBlock planeBlock;
    PageBlock frameBuffer;
    DisplayedPicture picture{};
    explicit CopyBuffers(size_t frameBufferPageOffset = kFrameBufferPageOffset)
        : planeBlock(kPlaneBlockSize, 0x5A, kPlaneBlockPageOffset),
          frameBuffer(kFrameBufferSize, 0, frameBufferPageOffset % kPageSize) {
        // The planes lie back to back without row padding: U starts at byte 2073600, V at 2592000,
        // and V ends at 3110400, which is kCopyBytes. BM_MemcpyPicture relies on this to cover all
        // three planes with one call.
        uint8_t* y = planeBlock.data;
        uint8_t* u = y + kCopyWidth * kCopyHeight;
        uint8_t* v = u + kCopyWidth * kCopyHeight / 4;
        picture.yAddress = y;
        picture.uAddress = u;
        picture.vAddress = v;
        picture.yWidth = picture.yStride = kCopyWidth;
        picture.yHeight = kCopyHeight;
        picture.uWidth = picture.uStride = picture.vWidth = picture.vStride = kCopyWidth / 2;
        picture.uHeight = picture.vHeight = kCopyHeight / 2;
    }
    bool ok() const { return planeBlock.data != nullptr && frameBuffer.data != nullptr; }
};

void BM_CopyPictureToFrameBuffer(benchmark::State& state) {
    CopyBuffers b;
    if (!b.ok()) return state.SkipWithError("no memory");
    for (auto _ : state) {
        CopyPictureToFrameBuffer(b.picture, b.frameBuffer.data, false, FrameFormat{});
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCopyBytes));
}
BENCHMARK(BM_CopyPictureToFrameBuffer)->Unit(benchmark::kMicrosecond);

// The same with the plane header: the planes start 64 bytes further on.
void BM_CopyPictureToFrameBufferWithHeader(benchmark::State& state) {
    CopyBuffers b;
    if (!b.ok()) return state.SkipWithError("no memory");
    for (auto _ : state) {
        CopyPictureToFrameBuffer(b.picture, b.frameBuffer.data, true, FrameFormat{});
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCopyBytes));
}
BENCHMARK(BM_CopyPictureToFrameBufferWithHeader)->Unit(benchmark::kMicrosecond);

// The delivery copy with the frame buffer's planes `distance` bytes ahead of
// the plane block's modulo 4096 (negative: behind): what the placement
// avoids (a few bytes to a few cache lines ahead) against what it chooses.
void BM_CopyPictureAtDistance(benchmark::State& state) {
    CopyBuffers b(kPageSize + kPlaneBlockPageOffset + static_cast<size_t>(state.range(0)));
    if (!b.ok()) return state.SkipWithError("no memory");
    for (auto _ : state) {
        CopyPictureToFrameBuffer(b.picture, b.frameBuffer.data, false, FrameFormat{});
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCopyBytes));
}
BENCHMARK(BM_CopyPictureAtDistance)
    ->ArgName("distance")
    ->Arg(0)
    ->Arg(16)
    ->Arg(64)
    ->Arg(192)
    ->Arg(static_cast<int64_t>(kFrameBufferPageOffset) - static_cast<int64_t>(kPlaneBlockPageOffset))
    ->Unit(benchmark::kMicrosecond);

// The baseline for the delivery copy: same buffers, same placement and same byte count, but one
// straight block instead of separate planes.
void BM_MemcpyPicture(benchmark::State& state) {
    CopyBuffers b;
    if (!b.ok()) return state.SkipWithError("no memory");
    for (auto _ : state) {
        std::memcpy(b.frameBuffer.data, b.planeBlock.data, kCopyBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCopyBytes));
}
BENCHMARK(BM_MemcpyPicture)->Unit(benchmark::kMicrosecond);

// The engine's copy out of libavcodec's picture into the plane block, per
// source format and row-kernel version (0 plain, then the vector ones this
// processor runs): the copy our libavcodec adapter adds to the one delivery
// copy. Source rows as our buffer callback lays them out (64-byte aligned
// strides), 1920x1080 of a 1920x1088 picture.
struct ConvertFormat {
    const char* name;
    int bitDepth, shiftX, shiftY;
    size_t lumaStride;  // bytes; 0: 1920 samples
};
// state.range(0) indexes this table; the registration takes its range from the table's size, so a
// new row is measured without further change.
const ConvertFormat kConvertFormats[] = {
    {"8bit-420", 8, 1, 1, 0},
    {"8bit-420-padded-rows", 8, 1, 1, 2048},  // rows copied one by one
    {"10bit-420", 10, 1, 1, 0},
    {"8bit-422", 8, 1, 0, 0},
    {"10bit-422", 10, 1, 0, 0},
    {"8bit-444", 8, 0, 0, 0},
    {"10bit-444", 10, 0, 0, 0},
};

void BM_ConvertToI420(benchmark::State& state) {
    const ConvertFormat& f = kConvertFormats[state.range(0)];
    const ConvertRows* const* versions = nullptr;
    const int count = AvailableConvertRows(&versions);
    // The registration asks for versions 0 to 2 on every machine; an index past what this
    // processor offers is reported as skipped, before the table is read.
    if (state.range(1) >= count) return state.SkipWithError("version not available on this processor");
    const ConvertRows& rows = *versions[state.range(1)];
    state.SetLabel(std::string(f.name) + "/" + rows.name);
    // For 10bit-420 a sample takes 2 bytes, so the luma stride is 3840 and the chroma stride 1920;
    // the planes are 3840 * 1088 = 4177920 and 1920 * 544 = 1044480 bytes. For the padded format
    // the strides are 2048 and 1024, of which 1920 and 960 bytes are picture.
    const size_t sampleBytes = f.bitDepth > 8 ? 2 : 1;
    const size_t lumaStride = f.lumaStride != 0 ? f.lumaStride : 1920 * sampleBytes;
    const size_t chromaStride = lumaStride >> f.shiftX;
    const size_t lumaBytes = lumaStride * 1088, chromaBytes = chromaStride * (1088 >> f.shiftY);
    PageBlock source(lumaBytes + 2 * chromaBytes, 0x33);
    CopyBuffers b;
    if (!b.ok() || source.data == nullptr) return state.SkipWithError("no memory");
    SourcePicture s{};
    s.planes[0] = source.data;
    s.planes[1] = source.data + lumaBytes;
    s.planes[2] = s.planes[1] + chromaBytes;
    s.strides[0] = static_cast<ptrdiff_t>(lumaStride);
    s.strides[1] = s.strides[2] = static_cast<ptrdiff_t>(chromaStride);
    s.planeCount = 3;
    s.chromaShiftX = f.shiftX;
    s.chromaShiftY = f.shiftY;
    s.bitDepth = f.bitDepth;
    s.width = kCopyWidth;
    s.height = kCopyHeight;
    // Writes into the plane block of CopyBuffers, at the engine's placement; the frame buffer is
    // not used here.
    I420Target t{{b.picture.yAddress, b.picture.uAddress, b.picture.vAddress},
                 {kCopyWidth, kCopyWidth / 2, kCopyWidth / 2}};
    for (auto _ : state) {
        ConvertToI420(s, t, rows);
        benchmark::ClobberMemory();
    }
    // Counts the 8-bit 4:2:0 output and not the source bytes, so equal figures mean equal time per
    // picture whatever the source format.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCopyBytes));
}
// Both ends of CreateDenseRange are included, hence the minus 1. Seven formats by three versions
// make 21 rows.
BENCHMARK(BM_ConvertToI420)
    ->ArgNames({"format", "version"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, std::size(kConvertFormats) - 1, 1), {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

// --- Several objects at once ----------------------------------------------

void BM_Objects(benchmark::State& state) {
    // Each benchmark thread runs this body with its own decoder object and Delivery; only the
    // loaded stream is shared, and it is only read.
    const Stream& stream = ManyStream();
    if (!stream.loaded) return state.SkipWithError("no stream");
    uint64_t pictures = 0;
    for (auto _ : state) {
        Delivery delivery;
        if (!DecodeWithModule(stream, 1, H265DEC_THREAD_MODE_LOW_DELAY, &delivery))
            return state.SkipWithError("open failed");
        pictures += delivery.pictures;
    }
    // Summed over the threads and divided by the wall time: the aggregate rate.
    state.counters["pictures_per_s"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}
// Runs with 1, 2 and 4 threads. Each object is opened with one core, so the growth in rate comes
// from the number of objects and not from decoder threads.
BENCHMARK(BM_Objects)->ThreadRange(1, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- Delay ----------------------------------------------------------------

int ReportDelay() {
    const Stream& stream = MainStream();
    if (!stream.loaded) {
        std::fprintf(stderr, "h265dec_bench: cannot read %s\n", g_streamPath.c_str());
        return 2;
    }
    struct Config {
        const char* mode;
        int value;
        int cores;
    };
    const Config configs[] = {{"low-delay", H265DEC_THREAD_MODE_LOW_DELAY, 1},
                              {"low-delay", H265DEC_THREAD_MODE_LOW_DELAY, 2},
                              {"low-delay", H265DEC_THREAD_MODE_LOW_DELAY, 4},
                              {"low-delay", H265DEC_THREAD_MODE_LOW_DELAY, 8},
                              {"throughput", H265DEC_THREAD_MODE_THROUGHPUT, 1},
                              {"throughput", H265DEC_THREAD_MODE_THROUGHPUT, 4}};
    for (const Config& c : configs) {
        Delivery d;
        if (!DecodeWithModule(stream, c.cores, c.value, &d)) return 1;
        std::printf("{\"mode\": \"%s\", \"cores\": %d, \"reorder_depth\": %u, \"units\": %zu, "
                    "\"pictures\": %llu, \"first_picture_after_units\": %lld, \"max_held\": %llu}\n",
                    c.mode, c.cores, stream.reorderDepth, stream.units.size(),
                    static_cast<unsigned long long>(d.pictures), static_cast<long long>(d.firstAfterUnits),
                    static_cast<unsigned long long>(d.maxHeld));
    }
    return 0;
}

// N passes of one side alone, so that perf stat counts that side only.
int RunPasses(const std::string& variant, int passes, int cores, int mode) {
    const Stream& stream = MainStream();
    if (!stream.loaded) {
        std::fprintf(stderr, "h265dec_bench: cannot read %s\n", g_streamPath.c_str());
        return 2;
    }
    if (variant != "module" && variant != "libavcodec") {
        std::fprintf(stderr, "h265dec_bench: --variant is module or libavcodec\n");
        return 2;
    }
    uint64_t pictures = 0;
    // The stream is loaded once before this loop, so its share of the counted work shrinks as
    // passes grows. With 0 passes, also the result of a --passes value that is no number, nothing
    // is decoded and 0 pictures are printed.
    for (int i = 0; i < passes; ++i) {
        bool ok;
        if (variant == "module") {
            Delivery delivery;
            ok = DecodeWithModule(stream, cores, mode, &delivery);
            pictures += delivery.pictures;
        } else {
            ok = DecodeWithLibavcodec(stream, cores, mode == H265DEC_THREAD_MODE_THROUGHPUT, &pictures);
        }
        if (!ok) return 1;
    }
    std::printf("{\"variant\": \"%s\", \"passes\": %d, \"pictures\": %llu}\n", variant.c_str(), passes,
                static_cast<unsigned long long>(pictures));
    return 0;
}

double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Pairs of passes of two sides back to back in one process: the machine's
// speed drifts (other tenants of its caches and memory), so the two passes
// of a pair, a fraction of a second each, see nearly the same machine. The
// order turns from pair to pair to cancel a steady drift; one warm-up pass
// each first. One JSON line per pair: wall and calling-thread CPU seconds and
// the pictures of each side, under the sides' names.
template <typename First, typename Second>
void RunPairedPasses(int pairs, const char* firstName, First first, const char* secondName, Second second) {
    first();
    second();
    for (int i = 0; i < pairs; ++i) {
        double wall[2] = {}, cpu[2] = {};
        uint64_t pictures[2] = {};
        for (int k = 0; k < 2; ++k) {
            const int side = (i + k) % 2;
            const auto start = std::chrono::steady_clock::now();
            const double cpuStart = ThreadSeconds();
            pictures[side] = side == 0 ? first() : second();
            cpu[side] = ThreadSeconds() - cpuStart;
            wall[side] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        std::printf("{\"%s_s\": %.6f, \"%s_s\": %.6f, \"%s_cpu_s\": %.6f, \"%s_cpu_s\": %.6f, "
                    "\"%s_pictures\": %llu, \"%s_pictures\": %llu}\n",
                    firstName, wall[0], secondName, wall[1], firstName, cpu[0], secondName, cpu[1], firstName,
                    static_cast<unsigned long long>(pictures[0]), secondName,
                    static_cast<unsigned long long>(pictures[1]));
        std::fflush(stdout);
    }
}

// The module's passes and bare libavcodec's.
int RunPairs(int pairs, int cores, int mode) {
    const Stream& stream = MainStream();
    if (!stream.loaded) {
        std::fprintf(stderr, "h265dec_bench: cannot read %s\n", g_streamPath.c_str());
        return 2;
    }
    Delivery delivery;
    ModuleSide module(&delivery);
    BareSide bare;
    if (!module.Open(cores, mode) || !bare.Open(cores, mode == H265DEC_THREAD_MODE_THROUGHPUT)) {
        std::fprintf(stderr, "h265dec_bench: cannot open the decoders\n");
        return 1;
    }
    RunPairedPasses(pairs, "module", [&] { return module.Pass(stream); }, "bare", [&] { return bare.Pass(stream); });
    return 0;
}

// The module's passes at `cores` cores and at one, in the same thread mode.
int RunCorePairs(int pairs, int cores, int mode) {
    const Stream& stream = MainStream();
    if (!stream.loaded) {
        std::fprintf(stderr, "h265dec_bench: cannot read %s\n", g_streamPath.c_str());
        return 2;
    }
    Delivery deliveries[2];
    ModuleSide many(&deliveries[0]);
    ModuleSide one(&deliveries[1]);
    if (!many.Open(cores, mode) || !one.Open(1, mode)) {
        std::fprintf(stderr, "h265dec_bench: cannot open the decoders\n");
        return 1;
    }
    RunPairedPasses(pairs, "many", [&] { return many.Pass(stream); }, "one", [&] { return one.Pass(stream); });
    return 0;
}

// Takes our own flags out of argv before the library sees the rest.
bool TakeFlag(int* argc, char** argv, const char* name, std::string* value) {
    // Accepts the name followed by '=' or by the end of the argument. A longer flag that merely
    // begins with the name, such as --streams=x for --stream, is passed over. Only the first match
    // is taken; a repeated flag stays in argv.
    const size_t n = std::strlen(name);
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], name, n) != 0) continue;
        if (argv[i][n] == '=') {
            *value = argv[i] + n + 1;
        } else if (argv[i][n] == '\0') {
            value->clear();
        } else {
            continue;
        }
        // Closes the gap by moving the later arguments down one place. The value was copied into a
        // string before, so it does not depend on argv any more.
        std::copy(argv + i + 1, argv + *argc, argv + i);
        --*argc;
        return true;
    }
    return false;
}

}  // namespace
}  // namespace bench
}  // namespace h265dec

int main(int argc, char** argv) {
    using namespace h265dec::bench;
    std::string value;
    if (TakeFlag(&argc, argv, "--stream", &value)) g_streamPath = value;
    g_manyStreamPath = g_streamPath;
    if (TakeFlag(&argc, argv, "--many-stream", &value)) g_manyStreamPath = value;
    if (TakeFlag(&argc, argv, "--units", &value)) g_unitLimit = std::strtoul(value.c_str(), nullptr, 10);
    if (TakeFlag(&argc, argv, "--one-copy", &value)) g_oneCopy = value != "0";
    if (TakeFlag(&argc, argv, "--delay", &value)) {
        g_unitLimit = 0;
        return ReportDelay();
    }
    std::string cores = "1", mode = "0";  // of --passes and --pairs
    TakeFlag(&argc, argv, "--cores", &cores);
    TakeFlag(&argc, argv, "--mode", &mode);
    if (TakeFlag(&argc, argv, "--passes", &value)) {
        std::string variant;
        TakeFlag(&argc, argv, "--variant", &variant);
        return RunPasses(variant, std::atoi(value.c_str()), std::atoi(cores.c_str()), std::atoi(mode.c_str()));
    }
    if (TakeFlag(&argc, argv, "--pairs", &value))
        return RunPairs(std::atoi(value.c_str()), std::atoi(cores.c_str()), std::atoi(mode.c_str()));
    if (TakeFlag(&argc, argv, "--core-pairs", &value))
        return RunCorePairs(std::atoi(value.c_str()), std::atoi(cores.c_str()), std::atoi(mode.c_str()));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
