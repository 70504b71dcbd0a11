// Makes each allocation of the module fail in turn (the codec's heap and byte
// arrays and every AlignedAllocate of the engine) over a whole life: create,
// Open, header phase, frame decodes, size-change recovery, drain, Close,
// release. Each failure must show as a memory code where it happens, leave
// the object whole, leak nothing, and the same object must decode the stream
// correctly afterwards. libavcodec's own allocations pass the same hook
// (counted apart) and are walked too, with their own rules below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/h265dec.h"
#include "common/alloc_fault.h"
#include "reliability_support.h"

namespace h265dec {
namespace test {
namespace {

constexpr uint32_t kNoMemory = H265DEC_ERROR_NO_MEMORY;
constexpr uint32_t kEngineNoMemory = H265DEC_ERROR_ENGINE_NO_MEMORY;

struct WalkCase {
    const char* name;
    const char* fixture;
    int32_t cores;
    int32_t threadMode;
    bool planeHeader;
    // Frame threads allocate pictures from their own threads, so the order
    // of allocations (and whether the last ones happen) varies between runs.
    bool deterministic;
    int32_t capacity = 0;  // key 259 before Open; 0: the default
    const char* then = nullptr;  // a fixture whose units follow the first's
    size_t piece = 0;  // byte-stream input (key 271) in pieces of this size; 0: a unit per call
    bool oneCopy = false;  // key 273 before Open
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

std::string WalkName(const testing::TestParamInfo<WalkCase>& info) { return info.param.name; }

struct Outcome {
    bool created = false;
    int64_t allocations = 0;  // counted from create to release
    std::vector<Step> steps;
    std::vector<std::string> md5;
    std::vector<std::string> invariantBreaks;
    std::vector<std::string> recovered;  // pictures of a clean decode afterwards
    uint32_t recoveredAdded = 0;         // codes that decode added
};

void CheckInvariants(const H265Dec& codec, const std::string& after, Outcome* out) {
    const bool all = codec.Engine() != nullptr && codec.FrameBuffer() != nullptr && codec.OutputDesc() != nullptr;
    const bool none = codec.Engine() == nullptr && codec.FrameBuffer() == nullptr && codec.OutputDesc() == nullptr;
    if (codec.IsOpen() ? !all : !none) out->invariantBreaks.push_back(after);
}

void DecodeStream(const WalkCase& c, const std::vector<AccessUnit>& units, Host* host, const H265Dec& codec,
                  Outcome* out) {
    host->Open(c.cores);
    CheckInvariants(codec, "Open", out);
    if (c.piece != 0) {
        std::vector<uint8_t> stream;
        for (const AccessUnit& unit : units) stream.insert(stream.end(), unit.data.begin(), unit.data.end());
        for (size_t at = 0; at < stream.size(); at += c.piece) {
            const size_t size = std::min(c.piece, stream.size() - at);
            host->DecodeRaw(stream.data() + at, static_cast<int32_t>(size), 1);
            CheckInvariants(codec, "Decode of the piece at " + std::to_string(at), out);
        }
    }
    for (size_t i = 0; i < units.size() && c.piece == 0; ++i) {
        host->Decode(units[i]);
        CheckInvariants(codec, "Decode of unit " + std::to_string(i), out);
    }
    host->Drain();
    CheckInvariants(codec, "Drain", out);
}

// One life of an object with allocation `failAt` (1 = create's) failing,
// then a clean decode by the same object.
Outcome RunOnce(const WalkCase& c, const std::vector<AccessUnit>& units, AllocationSource source,
                int64_t failAt) {
    Outcome out;
    ArmAllocationFailure(failAt, source);
    VCodec* codec = reinterpret_cast<VCodec*>(uintptr_t{1});
    VCodec* returned = create(&codec);
    if (returned != codec) out.invariantBreaks.push_back("create stored another pointer");
    out.created = returned != nullptr;
    if (!out.created) {
        out.allocations = ArmAllocationFailure(0, source);
        return out;
    }
    const auto& dec = *static_cast<H265Dec*>(codec);
    int32_t mode = c.threadMode;
    codec->Control(H265DEC_KEY_THREAD_MODE, &mode, 0);
    if (c.capacity != 0) {
        int32_t capacity = c.capacity;
        codec->Control(H265DEC_KEY_CAPACITY, &capacity, 0);
    }
    int32_t byteStream = c.piece != 0 ? 1 : 0;
    codec->Control(H265DEC_KEY_BYTE_STREAM, &byteStream, 0);
    int32_t oneCopy = c.oneCopy ? 1 : 0;
    codec->Control(H265DEC_KEY_ONE_COPY, &oneCopy, 0);
    {
        Host host(codec, c.planeHeader);
        DecodeStream(c, units, &host, dec, &out);
        host.Close();
        CheckInvariants(dec, "Close", &out);
        out.steps = host.steps();
        out.md5 = host.md5();
    }
    out.allocations = ArmAllocationFailure(0, source);
    {
        const uint32_t before = ErrorFlags(codec);
        Host host(codec, c.planeHeader);
        DecodeStream(c, units, &host, dec, &out);
        out.recovered = host.md5();
        out.recoveredAdded = ErrorFlags(codec) & ~before;
    }
    // Released while open: the destructor closes.
    release(codec);
    return out;
}

bool SameStep(const Step& a, const Step& b) {
    return a.what == b.what && a.result == b.result && a.flags == b.flags && a.pictures == b.pictures;
}

// Holds a failing life against the clean one. A failure inside libavcodec
// need not show (libavcodec goes on with fewer threads); where it does, it
// shows as a memory code, also when libavcodec took it for damage.
void CheckFailingLife(const WalkCase& c, AllocationSource source, const Outcome& clean, const Outcome& out,
                      const std::vector<std::string>& reference, int64_t* shown) {
    const bool inLibavcodec = source == AllocationSource::kLibavcodec;
    const uint32_t cleanFlags = clean.steps.back().flags;
    // Where the life first differs from the clean one, the failure
    // must show as a memory code and nothing else new.
    const size_t common = std::min(out.steps.size(), clean.steps.size());
    size_t k = 0;
    while (k < common && SameStep(out.steps[k], clean.steps[k])) ++k;
    if (k == common && out.steps.size() == clean.steps.size()) {
        EXPECT_FALSE(c.deterministic && !inLibavcodec) << "the failure left no trace";
    } else if (inLibavcodec) {
        ++*shown;
        const Step& step = out.steps[k];
        const uint32_t before = k == 0 ? 0 : out.steps[k - 1].flags;
        const uint32_t cleanAdded = k < clean.steps.size() ? clean.steps[k].flags & ~before : 0;
        const uint32_t added = step.flags & ~before;
        EXPECT_EQ(added & ~(cleanAdded | kNoMemory | kEngineNoMemory), 0u)
            << step.what << " flags 0x" << std::hex << step.flags;
        if (step.result == 0 && (k >= clean.steps.size() || clean.steps[k].result != 0)) {
            EXPECT_NE(added, 0u) << step.what << " failed without a code";
        }
    } else {
        ++*shown;
        ASSERT_LT(k, out.steps.size());
        const Step& step = out.steps[k];
        const uint32_t before = k == 0 ? 0 : out.steps[k - 1].flags;
        const uint32_t cleanAdded = k < clean.steps.size() ? clean.steps[k].flags & ~before : 0;
        const uint32_t added = step.flags & ~before;
        EXPECT_EQ(step.flags & kNoMemory, kNoMemory) << step.what << " flags 0x" << std::hex << step.flags;
        EXPECT_EQ(added & ~(cleanAdded | kEngineNoMemory), 0u)
            << step.what << " added 0x" << std::hex << added;
        if (step.what == "Open") {
            EXPECT_EQ(step.result, 0);
            EXPECT_TRUE(step.flags == kNoMemory || step.flags == kEngineNoMemory)
                << "flags 0x" << std::hex << step.flags;
        }
    }
    // Pictures delivered before the failure are the right ones.
    const size_t intact = k > 0 ? std::min(out.steps[k - 1].pictures, out.md5.size()) : 0;
    for (size_t i = 0; i < intact; ++i) EXPECT_EQ(out.md5[i], reference.at(i));
    // The same object decodes the whole stream afterwards, with no
    // code the clean life did not have.
    EXPECT_EQ(out.recovered, reference);
    EXPECT_EQ(out.recoveredAdded & ~cleanFlags, 0u) << std::hex << out.recoveredAdded;
}

int FailureCount() {
    return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// Walks every allocation of `source` in a life, or with `stride` > 1 the
// first and every stride-th after it.
void Walk(const WalkCase& c, AllocationSource source, int64_t stride = 1) {
    std::vector<AccessUnit> units = SplitFixture(c.fixture);
    std::vector<std::string> reference = ReferenceMd5(c.fixture);
    if (c.then != nullptr) {
        for (AccessUnit& unit : SplitFixture(c.then)) units.push_back(std::move(unit));
        for (const std::string& line : ReferenceMd5(c.then)) {
            reference.push_back(std::to_string(reference.size()) + line.substr(line.find(' ')));
        }
    }
    ASSERT_FALSE(units.empty());

    // The clean life: its trace is what each failing one is held against.
    const Outcome clean = RunOnce(c, units, source, 0);
    ASSERT_TRUE(clean.created);
    ASSERT_EQ(clean.md5, reference);
    ASSERT_TRUE(clean.invariantBreaks.empty());
    if (source == AllocationSource::kModule) {
        ASSERT_GE(clean.allocations, 5) << "create, descriptor, handle, instance, frame buffer at least";
    }

    int64_t shown = 0, walked = 0;
    for (int64_t n = 1; n <= clean.allocations; n += stride, ++walked) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(clean.allocations));
        const int failuresBefore = FailureCount();
        const size_t heapBefore = HeapInUse();
        {
            const Outcome out = RunOnce(c, units, source, n);
            for (const std::string& where : out.invariantBreaks) ADD_FAILURE() << "object inconsistent after " << where;
            if (!out.created) {
                EXPECT_EQ(n, 1) << "only create's own allocation may leave no object";
                ++shown;
            } else {
                CheckFailingLife(c, source, clean, out, reference, &shown);
            }
        }
        // A reported failure keeps its message on the heap; only a clean
        // iteration can be weighed.
        if (FailureCount() == failuresBefore) {
            EXPECT_EQ(HeapInUse(), heapBefore) << "bytes leaked";
        }
    }
    if (c.deterministic && source == AllocationSource::kModule) {
        EXPECT_EQ(shown, clean.allocations);
    }
    testing::Test::RecordProperty("allocation_points", std::to_string(clean.allocations));
    std::printf("[ walk     ] %s%s: %lld of %lld allocation points walked\n", c.name,
                source == AllocationSource::kLibavcodec ? " (libavcodec's)" : "", static_cast<long long>(walked),
                static_cast<long long>(clean.allocations));
}

class AllocationFailureWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(AllocationFailureWalk, EveryFailureIsReportedLeavesTheObjectWholeAndLeaksNothing) {
    Walk(GetParam(), AllocationSource::kModule);
}

// libavcodec's own allocations (several hundred in a life, each failing
// life decoding twice): every 8th of them, keeping the suite's time bounded;
// H265DEC_LIBAVCODEC_WALK_STRIDE=1 walks them all.
TEST_P(AllocationFailureWalk, FailuresInLibavcodecLeaveTheObjectWholeAndLeakNothing) {
    // Key 273 changes the module's allocations alone.
    if (GetParam().oneCopy) GTEST_SKIP() << "libavcodec allocates as it does without key 273";
    const char* stride = std::getenv("H265DEC_LIBAVCODEC_WALK_STRIDE");
    Walk(GetParam(), AllocationSource::kLibavcodec, stride != nullptr ? std::max(1L, std::atol(stride)) : 8);
}

const WalkCase kWalkCases[] = {
    // Reordering: the picture pool grows with the pictures held back.
    {"bframes_one_core", "i420_bframes", 1, H265DEC_THREAD_MODE_LOW_DELAY, false, true},
    // Slice threads, plane header, a stream without reordering.
    {"noreorder_two_cores_header", "i420_noreorder", 2, H265DEC_THREAD_MODE_LOW_DELAY, true, true},
    // Recovery: reset, new layout, a pool for the new size.
    {"size_change", "size_change", 1, H265DEC_THREAD_MODE_LOW_DELAY, false, true},
    // Parameter sets alone: the header phase's own allocations.
    {"params_only", "params_only", 1, H265DEC_THREAD_MODE_LOW_DELAY, false, true},
    // Frame threads.
    {"bframes_throughput", "i420_bframes", 2, H265DEC_THREAD_MODE_THROUGHPUT, false, false},
    // Above the default capacity: the plane block and the frame buffer grow
    // when the second sequence arrives.
    {"grown_to_uhd2160", "i420_noreorder", 1, H265DEC_THREAD_MODE_LOW_DELAY, true, true, H265DEC_CAPACITY_MAX,
     "cap_3840x2160"},
    // Byte-stream input: the buffer of the units that span pieces.
    {"byte_stream", "i420_bframes", 1, H265DEC_THREAD_MODE_LOW_DELAY, false, true, 0, nullptr, 1000},
    // Key 273: no plane block; the recovery lays the frame buffer's planes out anew.
    {"one_copy_size_change", "size_change", 1, H265DEC_THREAD_MODE_LOW_DELAY, true, true, 0, nullptr, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Lives, AllocationFailureWalk, testing::ValuesIn(kWalkCases), WalkName);

}  // namespace
}  // namespace test
}  // namespace h265dec
