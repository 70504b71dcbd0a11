// The engine through its command entry: record checks, refusals, header-only
// mode, buffer info, full decodes against the fixtures' reference MD5s, size
// changes, reset, flush, the allocator callbacks and allocation counts.
#include "engine/engine_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bitstream/bit_reader.h"
#include "bitstream/nal_reader.h"
#include "common/alloc_fault.h"
#include "engine/compat/persistent_rice_slice_threads.h"
#include "engine/compat/tiles_with_wpp.h"
#include "engine/picture_hash.h"
#include "test_streams.h"

namespace h265dec {
namespace {

using test::Fixture;

constexpr uint32_t kPlaneBlock = 6144000;
constexpr uint8_t kFill = 0xA5;

struct Status {
    int32_t status;
    uint32_t error;
};

EngineHandle* CreateInstance(Status* outcome = nullptr) {
    EngineCreateRequest request{sizeof(request), kCommandCreate, kOutputFormatPlanar420, 0, AlignedAllocate,
                                AlignedFree,     nullptr};
    EngineCreateResult result{sizeof(result), 0xFFFFFFFF, nullptr};
    int32_t status = EngineCommand(nullptr, &request, &result);
    if (outcome != nullptr) *outcome = {status, result.errorCode};
    if (status != 0) return nullptr;
    // As the codec does: the handle's first word is the caller's to fill in.
    result.handle->recordSize = sizeof(EngineHandle);
    result.handle->commandEntry = EngineCommand;
    return result.handle;
}

Status Control(EngineHandle* handle, uint32_t subCommand) {
    EngineControlRequest request{sizeof(request), kCommandControl, subCommand};
    EngineStatusResult result{sizeof(result), 0xFFFFFFFF};
    int32_t status = EngineCommand(handle, &request, &result);
    return {status, result.errorCode};
}

Status SetCores(EngineHandle* handle, uint32_t cores) {
    EngineSetCoresRequest request{sizeof(request), kCommandControl, kControlSetCores, cores};
    EngineStatusResult result{sizeof(result), 0xFFFFFFFF};
    int32_t status = EngineCommand(handle, &request, &result);
    return {status, result.errorCode};
}

Status SetThreadMode(EngineHandle* handle, uint32_t mode) {
    EngineSetThreadModeRequest request{sizeof(request), kCommandControl, kControlSetThreadMode, mode};
    EngineStatusResult result{sizeof(result), 0xFFFFFFFF};
    int32_t status = EngineCommand(handle, &request, &result);
    return {status, result.errorCode};
}

Status SetParams(EngineHandle* handle, uint32_t mode) {
    EngineSetParamsRequest request{sizeof(request), kCommandControl,    kControlSetParams, mode, 0,
                                   kFrameSkipNone,  kOutputOrderDisplay};
    EngineStatusResult result{sizeof(result), 0xFFFFFFFF};
    int32_t status = EngineCommand(handle, &request, &result);
    return {status, result.errorCode};
}

Status Decode(EngineHandle* handle, const uint8_t* data, uint32_t count, const OutputBufferDesc& output,
              EngineDecodeResult* result) {
    EngineDecodeRequest request{};
    request.size = sizeof(request);
    request.commandClass = kCommandDecode;
    request.byteCount = count;
    request.data = data;
    request.output = output;
    std::memset(result, 0, sizeof(*result));
    result->size = sizeof(*result);
    int32_t status = EngineCommand(handle, &request, result);
    return {status, result->errorCode};
}

Status BufferInfo(EngineHandle* handle, EngineBufferInfoResult* result) {
    EngineControlRequest request{sizeof(request), kCommandControl, kControlGetBufferInfo};
    std::memset(result, 0xCD, sizeof(*result));
    result->size = sizeof(*result);
    int32_t status = EngineCommand(handle, &request, result);
    return {status, result->errorCode};
}

Status Delete(EngineHandle* handle) {
    EngineDeleteRequest request{sizeof(request), kCommandDelete};
    EngineStatusResult result{sizeof(result), 0xFFFFFFFF};
    int32_t status = EngineCommand(handle, &request, &result);
    return {status, result.errorCode};
}

// One engine instance and a plane block, driven the way the codec drives them.
class Session {
public:
    // `start`: the decoder opened with the settings, as the last request of
    // the codec's Open.
    explicit Session(uint32_t cores = 1, bool start = true) : block(kPlaneBlock, kFill) {
        handle = CreateInstance();
        if (handle != nullptr && cores > 1) SetCores(handle, cores);
        if (handle != nullptr && start) Control(handle, kControlStartDecoder);
    }
    ~Session() {
        if (handle != nullptr) Delete(handle);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void LayOut(uint32_t s0, uint32_t s1, uint32_t s2) {
        desc = OutputBufferDesc{};
        desc.bufferCount = 3;
        desc.buffers[0] = block.data();
        desc.buffers[1] = block.data() + s0;
        desc.buffers[2] = block.data() + s0 + s1;
        desc.bufferSizes[0] = s0;
        desc.bufferSizes[1] = s1;
        desc.bufferSizes[2] = s2;
    }
    void LayOutFor(uint32_t width, uint32_t height) {
        LayOut(width * height, width * height / 4, width * height / 4);
    }
    // Lays the block out for what the engine reports.
    Status Relayout() {
        EngineBufferInfoResult info;
        Status s = BufferInfo(handle, &info);
        if (s.status == 0)
            LayOut(info.minOutputBufferSizes[0], info.minOutputBufferSizes[1], info.minOutputBufferSizes[2]);
        return s;
    }
    // Header-only decode of the unit, relayout, back to full-decode mode.
    Status HeaderPhase(const uint8_t* data, size_t size, uint32_t* consumed) {
        SetParams(handle, kDecodeModeHeaderOnly);
        EngineDecodeResult result;
        Status s = Decode(handle, data, static_cast<uint32_t>(size), desc, &result);
        *consumed = result.bytesConsumed;
        if (s.status == 0) s = Relayout();
        SetParams(handle, kDecodeModeFull);
        return s;
    }
    Status Full(const uint8_t* data, size_t size, EngineDecodeResult* result) {
        return Decode(handle, data, static_cast<uint32_t>(size), desc, result);
    }
    // A unit as the codec passes it: the header phase for units with
    // parameter sets, then the frame decode of the rest.
    Status DecodeUnit(const std::vector<uint8_t>& unit, bool parameterSets, EngineDecodeResult* result) {
        uint32_t consumed = 0;
        if (parameterSets) {
            Status s = HeaderPhase(unit.data(), unit.size(), &consumed);
            if (s.status != 0) return s;
        }
        return Full(unit.data() + consumed, unit.size() - consumed, result);
    }
    Status DecodeUnit(const Fixture& f, size_t index, EngineDecodeResult* result) {
        return DecodeUnit(f.Unit(index), f.units[index].hasParameterSets, result);
    }
    bool BlockUntouched() const {
        return std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == kFill; });
    }
    void Refill() { std::fill(block.begin(), block.end(), kFill); }

    EngineHandle* handle = nullptr;
    std::vector<uint8_t> block;
    OutputBufferDesc desc{};
};

// The picture a result hands out, as "<W>x<H> <md5>".
std::string Describe(const EngineDecodeResult& r) {
    if (r.outputPresent != 1) return "no picture";
    return std::to_string(r.picture.yWidth) + "x" + std::to_string(r.picture.yHeight) + " " +
           test::PictureMd5(r.picture);
}
std::string Describe(const test::ExpectedPicture& p) {
    return std::to_string(p.width) + "x" + std::to_string(p.height) + " " + p.md5;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { ArmAllocationFailure(0); }
    void TearDown() override { ArmAllocationFailure(0); }
};

// --- Records and handles --------------------------------------------------

struct RecordCase {
    const char* name;
    uint32_t commandClass;
    uint32_t subCommand;
    uint32_t requestSize;
    uint32_t resultSize;
};
void PrintTo(const RecordCase& c, std::ostream* out) {
    *out << c.name;
}

const RecordCase kRecords[] = {
    {"Create", kCommandCreate, 0, sizeof(EngineCreateRequest), sizeof(EngineCreateResult)},
    {"Delete", kCommandDelete, 0, sizeof(EngineDeleteRequest), sizeof(EngineStatusResult)},
    {"Decode", kCommandDecode, 0, sizeof(EngineDecodeRequest), sizeof(EngineDecodeResult)},
    {"SetParams", kCommandControl, kControlSetParams, sizeof(EngineSetParamsRequest),
     sizeof(EngineStatusResult)},
    {"SetCores", kCommandControl, kControlSetCores, sizeof(EngineSetCoresRequest),
     sizeof(EngineStatusResult)},
    {"BufferInfo", kCommandControl, kControlGetBufferInfo, sizeof(EngineControlRequest),
     sizeof(EngineBufferInfoResult)},
    {"Reset", kCommandControl, kControlReset, sizeof(EngineControlRequest), sizeof(EngineStatusResult)},
    {"Flush", kCommandControl, kControlFlush, sizeof(EngineControlRequest), sizeof(EngineStatusResult)},
    {"StartDecoder", kCommandControl, kControlStartDecoder, sizeof(EngineControlRequest),
     sizeof(EngineStatusResult)},
};

// Zeroed records of the given sizes, with room to spare behind them.
struct RawRecords {
    RawRecords(const RecordCase& c, uint32_t requestSize, uint32_t resultSize)
        : request(1024 / 4, 0), result(1024 / 4, 0) {
        request[0] = requestSize;
        request[1] = c.commandClass;
        request[2] = c.subCommand;
        result[0] = resultSize;
        result[1] = 0xDEADBEEF;
    }
    int32_t Send(EngineHandle* handle) { return EngineCommand(handle, request.data(), result.data()); }
    uint32_t Error() const { return result[1]; }
    std::vector<uint32_t> request, result;
};

class RecordSizeTest : public EngineTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordSizeTest, WrongSizeWordsAreRefused) {
    const RecordCase& c = GetParam();
    Session session;
    ASSERT_NE(nullptr, session.handle);
    for (int delta : {-4, 4}) {
        RawRecords wrongRequest(c, c.requestSize + static_cast<uint32_t>(delta), c.resultSize);
        EXPECT_NE(0, wrongRequest.Send(session.handle)) << delta;
        EXPECT_EQ(kErrorRecordSize, wrongRequest.Error()) << delta;
        EXPECT_EQ(0x2029u, wrongRequest.Error()) << delta;

        // Nothing is written into a result record of the wrong size.
        RawRecords wrongResult(c, c.requestSize, c.resultSize + static_cast<uint32_t>(delta));
        EXPECT_NE(0, wrongResult.Send(session.handle)) << delta;
        EXPECT_EQ(0xDEADBEEFu, wrongResult.Error()) << delta;
        EXPECT_EQ(0u, wrongResult.result[2]) << delta;
    }
    // The instance is still there and whole.
    EXPECT_EQ(0, Control(session.handle, kControlReset).status);
}

INSTANTIATE_TEST_SUITE_P(Commands, RecordSizeTest, ::testing::ValuesIn(kRecords),
                         [](const ::testing::TestParamInfo<RecordCase>& param) {
                             return std::string(param.param.name);
                         });

class HandleRefusalTest : public EngineTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(HandleRefusalTest, NullBadSizeAndEmptyHandlesAreRefused) {
    const RecordCase& c = GetParam();
    RawRecords null(c, c.requestSize, c.resultSize);
    EXPECT_NE(0, null.Send(nullptr));
    EXPECT_EQ(0x2015u, null.Error());

    EngineHandle instanceless{sizeof(EngineHandle), EngineCommand, nullptr};
    RawRecords empty(c, c.requestSize, c.resultSize);
    EXPECT_NE(0, empty.Send(&instanceless));
    EXPECT_EQ(0x2017u, empty.Error());

    Session session;
    ASSERT_NE(nullptr, session.handle);
    for (uint32_t size : {0u, 12u, static_cast<uint32_t>(sizeof(EngineHandle)) + 4}) {
        if (size == sizeof(EngineHandle)) continue;
        session.handle->recordSize = size;
        RawRecords wrong(c, c.requestSize, c.resultSize);
        EXPECT_NE(0, wrong.Send(session.handle)) << size;
        EXPECT_EQ(0x2016u, wrong.Error()) << size;
    }
    session.handle->recordSize = sizeof(EngineHandle);
}

INSTANTIATE_TEST_SUITE_P(Commands, HandleRefusalTest, ::testing::ValuesIn(kRecords + 1, kRecords + 8),
                         [](const ::testing::TestParamInfo<RecordCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(EngineTest, UnknownCommandsAreRefused) {
    Session session;
    ASSERT_NE(nullptr, session.handle);
    RecordCase unknownClass{"", 9, 0, 8, 8};
    RawRecords a(unknownClass, 8, 8);
    EXPECT_NE(0, a.Send(session.handle));
    EXPECT_EQ(kErrorBadCommand, a.Error());
    RecordCase unknownSub{"", kCommandControl, 99, 12, 8};
    RawRecords b(unknownSub, 12, 8);
    EXPECT_NE(0, b.Send(session.handle));
    EXPECT_EQ(kErrorBadCommand, b.Error());
}

TEST_F(EngineTest, CreateFailsCleanlyWhenItsMemoryIsRefused) {
    // Each allocation creation makes through the callback, in turn.
    int64_t made = 0;
    {
        ArmAllocationFailure(0);
        Session probe;
        ASSERT_NE(nullptr, probe.handle);
        made = ArmAllocationFailure(0);
    }
    ASSERT_GE(made, 2);  // the handle record and the instance at least
    for (int64_t n = 1; n <= made; ++n) {
        ArmAllocationFailure(n);
        Status outcome{};
        EngineHandle* handle = CreateInstance(&outcome);
        ArmAllocationFailure(0);
        EXPECT_EQ(nullptr, handle) << n;
        EXPECT_NE(0, outcome.status) << n;
        EXPECT_EQ(0x402Bu, outcome.error) << n;
        if (handle != nullptr) Delete(handle);
    }
    EngineHandle* handle = CreateInstance();
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(0, Delete(handle).status);
}

TEST_F(EngineTest, CreateRefusesWhatItCannotServe) {
    EngineCreateRequest request{sizeof(request), kCommandCreate, kOutputFormatPlanar420, 0, nullptr,
                                AlignedFree,     nullptr};
    EngineCreateResult result{sizeof(result), 0, nullptr};
    EXPECT_NE(0, EngineCommand(nullptr, &request, &result));
    EXPECT_EQ(nullptr, result.handle);
    EXPECT_NE(0u, result.errorCode);

    request.allocate = AlignedAllocate;
    request.sharedDisplayBuffers = 1;
    EXPECT_NE(0, EngineCommand(nullptr, &request, &result));
    EXPECT_EQ(nullptr, result.handle);
    EXPECT_NE(0u, result.errorCode);
}

TEST_F(EngineTest, DeleteReturnsEveryBlockThroughTheCallbacks) {
    // LeakSanitizer checks the rest; here: the handle record is the engine's.
    EngineHandle* handle = CreateInstance();
    ASSERT_NE(nullptr, handle);
    EXPECT_NE(nullptr, handle->engineInstance);
    Status s = Delete(handle);
    EXPECT_EQ(0, s.status);
    EXPECT_EQ(0u, s.error);
}

// --- Cores -----------------------------------------------------------------

class CoresTest : public EngineTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(CoresTest, AcceptsOneToEightAndStillDecodes) {
    const uint32_t cores = GetParam();
    const bool accepted = cores >= 1 && cores <= 8;
    Session session;
    ASSERT_NE(nullptr, session.handle);
    Status s = SetCores(session.handle, cores);
    if (accepted) {
        EXPECT_EQ(0, s.status);
        EXPECT_EQ(0u, s.error);
    } else {
        EXPECT_NE(0, s.status);
        EXPECT_EQ(0x2000u, s.error);
    }
    LOAD_FIXTURE_OR_SKIP("i420_noreorder", f);
    EngineDecodeResult r;
    EXPECT_EQ(0, session.DecodeUnit(f, 0, &r).status);
    EXPECT_EQ(Describe(f.pictures[0]), Describe(r));
}

INSTANTIATE_TEST_SUITE_P(Counts, CoresTest,
                         ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 0u, 9u, 0xFFFFFFFFu));

// --- Decode refusals ------------------------------------------------------

struct RefusalCase {
    const char* name;
    uint32_t mode;
    int kind;  // what is wrong, see below
    uint32_t error;
};
void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

enum { kNoCount, kNullBuffer, kZeroSize, kNullData, kCount4, kCount0, kCountMinus1, kCountMin };

class DecodeRefusalTest : public EngineTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DecodeRefusalTest, IsRefusedWithItsCodeAndWritesNothing) {
    const RefusalCase& c = GetParam();
    LOAD_FIXTURE_OR_SKIP("i420_noreorder", f);
    Session session;
    ASSERT_NE(nullptr, session.handle);
    // Learn the sequence first, so that only the fault can stop the decode.
    uint32_t consumed = 0;
    std::vector<uint8_t> unit = f.Unit(0);
    ASSERT_EQ(0, session.HeaderPhase(unit.data(), unit.size(), &consumed).status);
    session.Refill();
    ASSERT_EQ(0, SetParams(session.handle, c.mode).status);

    const uint8_t* data = unit.data() + consumed;
    uint32_t count = static_cast<uint32_t>(unit.size() - consumed);
    OutputBufferDesc desc = session.desc;
    switch (c.kind) {
        case kNoCount: desc.bufferCount = 0; break;
        case kNullBuffer: desc.buffers[1] = nullptr; break;
        case kZeroSize: desc.bufferSizes[2] = 0; break;
        case kNullData: data = nullptr; break;
        case kCount4: count = 4; break;
        case kCount0: count = 0; break;
        case kCountMinus1: count = static_cast<uint32_t>(-1); break;
        case kCountMin: count = 0x80000000u; break;
    }
    EngineDecodeResult r;
    Status s = Decode(session.handle, data, count, desc, &r);

    EXPECT_NE(0, s.status);
    EXPECT_EQ(c.error, s.error);
    EXPECT_EQ(0u, r.outputPresent);
    EXPECT_TRUE(session.BlockUntouched());

    // Nothing was taken in: the unit still decodes to its picture.
    ASSERT_EQ(0, SetParams(session.handle, kDecodeModeFull).status);
    ASSERT_EQ(0, session.Full(unit.data() + consumed, unit.size() - consumed, &r).status);
    EXPECT_EQ(Describe(f.pictures[0]), Describe(r));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DecodeRefusalTest,
    ::testing::Values(RefusalCase{"NoBufferCount", kDecodeModeFull, kNoCount, 0x201B},
                      RefusalCase{"NullBuffer", kDecodeModeFull, kNullBuffer, 0x201C},
                      RefusalCase{"ZeroBufferSize", kDecodeModeFull, kZeroSize, 0x201D},
                      RefusalCase{"NullData", kDecodeModeFull, kNullData, 0x201E},
                      RefusalCase{"NullDataHeaderOnly", kDecodeModeHeaderOnly, kNullData, 0x201E},
                      RefusalCase{"Count4", kDecodeModeFull, kCount4, 0x2027},
                      RefusalCase{"Count0", kDecodeModeFull, kCount0, 0x2027},
                      RefusalCase{"CountMinus1", kDecodeModeFull, kCountMinus1, 0x2027},
                      RefusalCase{"CountInt32Min", kDecodeModeFull, kCountMin, 0x2027},
                      RefusalCase{"Count4HeaderOnly", kDecodeModeHeaderOnly, kCount4, 0x2027},
                      RefusalCase{"CountMinus1HeaderOnly", kDecodeModeHeaderOnly, kCountMinus1, 0x2027}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) { return std::string(param.param.name); });

// --- Header-only mode and buffer info ---------------------------------------

const char* const kAllFixtures[] = {"i420_noreorder", "i420_bframes", "hd1080_cropped", "window_left_top",
                                    "size_change",    "params_only",  "cap_2560x1600",  "over_capacity",
                                    "main10",         "yuv422",       "yuv444",         "yuv400"};

class HeaderOnlyTest : public EngineTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HeaderOnlyTest, TakesTheParameterSetsAndStopsBeforeTheFirstSliceOrSei) {
    LOAD_FIXTURE_OR_SKIP(GetParam(), f);
    ASSERT_FALSE(f.units.empty());
    Session session;
    ASSERT_NE(nullptr, session.handle);
    session.LayOutFor(64, 64);  // offered, and must not be written
    EngineBufferInfoResult info;
    ASSERT_EQ(0, BufferInfo(session.handle, &info).status);
    EXPECT_EQ(3u, info.minOutputBufferCount);
    EXPECT_EQ(0u, info.minOutputBufferSizes[0]);
    EXPECT_EQ(0u, info.minOutputBufferSizes[1]);
    EXPECT_EQ(0u, info.minOutputBufferSizes[2]);

    ASSERT_EQ(0, SetParams(session.handle, kDecodeModeHeaderOnly).status);
    const std::vector<uint8_t> unit = f.Unit(0);
    EngineDecodeResult r;
    Status s = session.Full(unit.data(), unit.size(), &r);

    EXPECT_EQ(0, s.status);
    EXPECT_EQ(0u, s.error);
    EXPECT_EQ(test::BytesBeforeFirstSliceOrSei(unit.data(), unit.size()), r.bytesConsumed);
    EXPECT_EQ(0u, r.outputPresent);
    EXPECT_TRUE(session.BlockUntouched());

    ASSERT_EQ(0, BufferInfo(session.handle, &info).status);
    EXPECT_EQ(0u, info.errorCode);
    EXPECT_EQ(3u, info.minOutputBufferCount);
    if (f.pictures.empty()) return;  // the size is in no .md5 line
    const uint32_t luma = f.pictures[0].width * f.pictures[0].height;
    EXPECT_EQ(luma, info.minOutputBufferSizes[0]);
    EXPECT_EQ(luma / 4, info.minOutputBufferSizes[1]);
    EXPECT_EQ(luma / 4, info.minOutputBufferSizes[2]);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HeaderOnlyTest, ::testing::ValuesIn(kAllFixtures));

TEST_F(EngineTest, HeaderOnlyOnAUnitThatStartsWithASliceConsumesNothing) {
    LOAD_FIXTURE_OR_SKIP("i420_noreorder", f);
    ASSERT_GE(f.units.size(), 2u);
    ASSERT_FALSE(f.units[1].hasParameterSets);
    Session session;
    uint32_t consumed = 0;
    std::vector<uint8_t> first = f.Unit(0);
    ASSERT_EQ(0, session.HeaderPhase(first.data(), first.size(), &consumed).status);

    std::vector<uint8_t> second = f.Unit(1);
    ASSERT_EQ(0, SetParams(session.handle, kDecodeModeHeaderOnly).status);
    EngineDecodeResult r;
    ASSERT_EQ(0, session.Full(second.data(), second.size(), &r).status);
    EXPECT_EQ(test::BytesBeforeFirstSliceOrSei(second.data(), second.size()), r.bytesConsumed);
    EXPECT_EQ(0u, r.outputPresent);
    // The known sizes are reported again.
    EngineBufferInfoResult info;
    ASSERT_EQ(0, BufferInfo(session.handle, &info).status);
    EXPECT_EQ(352u * 288u, info.minOutputBufferSizes[0]);
}

TEST_F(EngineTest, ParameterSetsOnlyUnitIsConsumedWholeAndAnnouncesItsSize) {
    LOAD_FIXTURE_OR_SKIP("params_only", f);
    Session session;
    ASSERT_EQ(0, SetParams(session.handle, kDecodeModeHeaderOnly).status);
    EngineDecodeResult r;
    ASSERT_EQ(
        0, Decode(session.handle, f.stream.data(), static_cast<uint32_t>(f.stream.size()), session.desc, &r)
               .status);
    EXPECT_EQ(f.stream.size(), r.bytesConsumed);
    EngineBufferInfoResult info;
    ASSERT_EQ(0, BufferInfo(session.handle, &info).status);
    EXPECT_EQ(352u * 288u, info.minOutputBufferSizes[0]);  // the size of i420_noreorder's sets
    EXPECT_EQ(352u * 288u / 4, info.minOutputBufferSizes[1]);
}

// --- Full decodes -----------------------------------------------------------

struct FirstPictureCase {
    const char* fixture;
    uint32_t cores;
};
void PrintTo(const FirstPictureCase& c, std::ostream* out) {
    *out << c.fixture << " on " << c.cores << " cores";
}

class FirstPictureTest : public EngineTest, public ::testing::WithParamInterface<FirstPictureCase> {};

TEST_P(FirstPictureTest, FirstUnitDeliversTheReferencePicture) {
    LOAD_FIXTURE_OR_SKIP(GetParam().fixture, f);
    ASSERT_FALSE(f.pictures.empty());
    Session session(GetParam().cores);
    ASSERT_NE(nullptr, session.handle);
    EngineDecodeResult r;

    Status s = session.DecodeUnit(f, 0, &r);

    EXPECT_EQ(0, s.status);
    EXPECT_EQ(0u, s.error);
    ASSERT_EQ(1u, r.outputPresent);
    const test::ExpectedPicture& want = f.pictures[0];
    const DisplayedPicture& p = r.picture;
    EXPECT_EQ(session.desc.buffers[0], p.yAddress);
    EXPECT_EQ(session.desc.buffers[1], p.uAddress);
    EXPECT_EQ(session.desc.buffers[2], p.vAddress);
    EXPECT_EQ(want.width, p.yWidth);
    EXPECT_EQ(want.height, p.yHeight);
    EXPECT_EQ(want.width, p.yStride);
    EXPECT_EQ(want.width / 2, p.uWidth);
    EXPECT_EQ(want.height / 2, p.uHeight);
    EXPECT_EQ(want.width / 2, p.uStride);
    EXPECT_EQ(want.width / 2, p.vWidth);
    EXPECT_EQ(want.height / 2, p.vHeight);
    EXPECT_EQ(want.width / 2, p.vStride);
    EXPECT_EQ(want.md5, test::PictureMd5(p));
    // Nothing past the three planes.
    const size_t used = size_t{want.width} * want.height * 3 / 2;
    EXPECT_TRUE(std::all_of(session.block.begin() + static_cast<std::ptrdiff_t>(used), session.block.end(),
                            [](uint8_t b) { return b == kFill; }));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FirstPictureTest,
    ::testing::Values(FirstPictureCase{"i420_noreorder", 1}, FirstPictureCase{"i420_noreorder", 4},
                      FirstPictureCase{"hd1080_cropped", 1}, FirstPictureCase{"hd1080_cropped", 3},
                      FirstPictureCase{"size_change", 1}, FirstPictureCase{"cap_2560x1600", 2},
                      FirstPictureCase{"main10", 1}, FirstPictureCase{"yuv422", 1},
                      FirstPictureCase{"yuv444", 1}, FirstPictureCase{"yuv400", 1}));

// Decodes every unit and flushes; the pictures in the order handed out.
std::vector<std::string> DecodeAll(Session& session, const Fixture& f,
                                   std::vector<size_t>* perUnit = nullptr) {
    std::vector<std::string> out;
    EngineDecodeResult r;
    for (size_t i = 0; i < f.units.size(); ++i) {
        Status s = session.DecodeUnit(f, i, &r);
        EXPECT_EQ(0u, s.error) << "unit " << i;
        if (r.outputPresent == 1) out.push_back(Describe(r));
        if (perUnit != nullptr) perUnit->push_back(out.size());
    }
    // The statuses of drain requests are FlushHandsOutTheHeldPicturesOneByOne's business.
    EXPECT_EQ(0, Control(session.handle, kControlFlush).status);
    for (int guard = 0; guard < 64; ++guard) {
        session.Full(nullptr, 0, &r);
        if (r.outputPresent != 1) break;
        out.push_back(Describe(r));
    }
    return out;
}

std::vector<std::string> Expected(const Fixture& f, size_t from = 0, size_t to = SIZE_MAX) {
    std::vector<std::string> out;
    for (size_t i = from; i < std::min(to, f.pictures.size()); ++i) out.push_back(Describe(f.pictures[i]));
    return out;
}

TEST_F(EngineTest, StreamWithoutReorderingHandsOutEachPictureWithItsUnit) {
    LOAD_FIXTURE_OR_SKIP("i420_noreorder", f);
    for (uint32_t cores : {1u, 4u}) {
        Session session(cores);
        std::vector<size_t> perUnit;
        EXPECT_EQ(Expected(f), DecodeAll(session, f, &perUnit)) << cores << " cores";
        for (size_t i = 0; i < perUnit.size(); ++i) EXPECT_EQ(i + 1, perUnit[i]) << "unit " << i;
    }
}

TEST_F(EngineTest, FlushHandsOutTheHeldPicturesOneByOne) {
    LOAD_FIXTURE_OR_SKIP("i420_bframes", f);
    for (uint32_t cores : {1u, 4u}) {
        Session session(cores);
        EngineDecodeResult r;
        std::vector<std::string> out;
        for (size_t i = 0; i < f.units.size(); ++i) {
            ASSERT_EQ(0, session.DecodeUnit(f, i, &r).status) << i;
            if (r.outputPresent == 1) out.push_back(Describe(r));
        }
        ASSERT_LT(out.size(), f.pictures.size()) << "a B-frame stream holds pictures back";
        EXPECT_EQ(Expected(f, 0, out.size()), out);

        Status flush = Control(session.handle, kControlFlush);
        EXPECT_EQ(0, flush.status);
        EXPECT_EQ(0u, flush.error);
        for (size_t i = out.size(); i < f.pictures.size(); ++i) {
            Status s = session.Full(nullptr, 0, &r);
            EXPECT_EQ(0, s.status);
            ASSERT_EQ(1u, r.outputPresent) << "held picture " << i;
            EXPECT_EQ(Describe(f.pictures[i]), Describe(r)) << i;
        }
        Status s = session.Full(nullptr, 0, &r);
        EXPECT_EQ(0, s.status);
        EXPECT_EQ(0u, r.outputPresent);

        // The stream may start again at its first IRAP picture.
        EXPECT_EQ(Expected(f), DecodeAll(session, f)) << cores << " cores";
    }
}

// An IDR picture makes libavcodec output at once what the sequence before it
// held, and refuse the next unit until those are taken: each stops where a
// drain is asked for after an IDR unit, so that its pictures wait in the
// queue, and gets every picture of the units sent, in display order.
TEST_F(EngineTest, PicturesWaitingAfterAnIdrPictureComeOutOnePerRequestAndWithTheDrain) {
    LOAD_FIXTURE_OR_SKIP("gop_idr6_b3", f);
    constexpr size_t kGop = 6;  // an IDR picture every 6, each first in display order
    for (uint32_t mode : {kThreadModeLowDelay, kThreadModeThroughput}) {
        for (uint32_t cores : {1u, 4u}) {
            for (size_t idr = kGop; idr < f.units.size(); idr += kGop) {
                Session session(cores);
                ASSERT_EQ(0, SetThreadMode(session.handle, mode).status);
                EngineDecodeResult r;
                std::vector<std::string> out;
                for (size_t i = 0; i <= idr; ++i) {
                    ASSERT_EQ(0, session.DecodeUnit(f, i, &r).status) << "unit " << i;
                    if (r.outputPresent == 1) out.push_back(Describe(r));
                }
                ASSERT_EQ(0, Control(session.handle, kControlFlush).status);
                for (int guard = 0; guard < 64; ++guard) {
                    EXPECT_EQ(0, session.Full(nullptr, 0, &r).status);
                    if (r.outputPresent != 1) break;
                    out.push_back(Describe(r));
                }
                EXPECT_EQ(Expected(f, 0, idr + 1), out)
                    << cores << " cores, mode " << mode << ", drained after unit " << idr;
            }
        }
    }
}

// --- Buffers laid out for another sequence ------------------------------------

struct SmallCase {
    const char* name;
    uint32_t sizes[3];
};
void PrintTo(const SmallCase& c, std::ostream* out) {
    *out << c.name;
}

class BuffersTooSmallTest : public EngineTest, public ::testing::WithParamInterface<SmallCase> {};

TEST_P(BuffersTooSmallTest, TakeInTheParameterSetsAndDecodeNothing) {
    LOAD_FIXTURE_OR_SKIP("i420_noreorder", f);
    Session session;
    const uint32_t* sizes = GetParam().sizes;
    session.LayOut(sizes[0], sizes[1], sizes[2]);
    const std::vector<uint8_t> unit = f.Unit(0);
    EngineDecodeResult r;

    Status s = session.Full(unit.data(), unit.size(), &r);

    EXPECT_EQ(0, s.status);
    EXPECT_EQ(0x2028u, s.error);
    EXPECT_EQ(0u, r.outputPresent);
    EXPECT_TRUE(session.BlockUntouched());
    EngineBufferInfoResult info;
    ASSERT_EQ(0, BufferInfo(session.handle, &info).status);
    EXPECT_EQ(352u * 288u, info.minOutputBufferSizes[0]);

    // Laid out anew, the same unit gives its picture, and the stream goes on.
    ASSERT_EQ(0, session.Relayout().status);
    ASSERT_EQ(0, session.Full(unit.data(), unit.size(), &r).status);
    EXPECT_EQ(Describe(f.pictures[0]), Describe(r));
    std::vector<uint8_t> next = f.Unit(1);
    ASSERT_EQ(0, session.Full(next.data(), next.size(), &r).status);
    EXPECT_EQ(Describe(f.pictures[1]), Describe(r));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BuffersTooSmallTest,
    ::testing::Values(SmallCase{"SmallerPicture", {176 * 144, 176 * 144 / 4, 176 * 144 / 4}},
                      SmallCase{"LumaOneShort", {352 * 288 - 1, 352 * 72, 352 * 72}},
                      SmallCase{"ChromaOneShort", {352 * 288, 352 * 72, 352 * 72 - 1}}),
    [](const ::testing::TestParamInfo<SmallCase>& param) { return std::string(param.param.name); });

// --- Sequence changes -----------------------------------------------------------

// Index of the first unit of size_change's second sequence.
size_t SecondSequence(const Fixture& f) {
    for (size_t i = 1; i < f.units.size(); ++i) {
        if (f.units[i].hasParameterSets) return i;
    }
    return 0;
}

class SequenceChangeTest : public EngineTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SequenceChangeTest, AfterPicturesTheUnitIsRefusedAndNothingOfItDecoded) {
    LOAD_FIXTURE_OR_SKIP("size_change", f);
    const size_t k = SecondSequence(f);
    ASSERT_EQ(3u, k);
    Session session;
    EngineDecodeResult r;
    for (size_t i = 0; i < k; ++i) {
        ASSERT_EQ(0, session.DecodeUnit(f, i, &r).status);
        ASSERT_EQ(Describe(f.pictures[i]), Describe(r));
    }
    session.Refill();
    ASSERT_EQ(0, SetParams(session.handle, GetParam()).status);
    const std::vector<uint8_t> unit = f.Unit(k);

    Status s = session.Full(unit.data(), unit.size(), &r);

    EXPECT_NE(0, s.status);
    EXPECT_EQ(0x2Au, s.error & 0xFF);
    EXPECT_EQ(0u, s.error & kErrorClassFatal);
    EXPECT_EQ(0u, r.outputPresent);
    EXPECT_TRUE(session.BlockUntouched());
    EngineBufferInfoResult info;
    ASSERT_EQ(0, BufferInfo(session.handle, &info).status);
    EXPECT_EQ(1280u * 720u, info.minOutputBufferSizes[0]);
    // Again: the unit was not taken in the first time.
    s = session.Full(unit.data(), unit.size(), &r);
    EXPECT_EQ(0x2Au, s.error & 0xFF);
}

INSTANTIATE_TEST_SUITE_P(Modes, SequenceChangeTest,
                         ::testing::Values(kDecodeModeFull, kDecodeModeHeaderOnly));

TEST_F(EngineTest, RepeatedSequenceIsNoChange) {
    LOAD_FIXTURE_OR_SKIP("size_change", f);
    Session session;
    EngineDecodeResult r;
    for (size_t i : {0, 1, 2, 0}) {
        Status s = session.DecodeUnit(f, i, &r);
        EXPECT_EQ(0, s.status) << i;
        EXPECT_EQ(0u, s.error) << i;
        EXPECT_EQ(Describe(f.pictures[i]), Describe(r)) << i;
    }
}

TEST_F(EngineTest, ChangeBeforeAnyPictureIsTakenIn) {
    LOAD_FIXTURE_OR_SKIP("size_change", f);
    const size_t k = SecondSequence(f);
    ASSERT_GT(k, 0u);
    Session session;
    uint32_t consumed = 0;
    const std::vector<uint8_t> first = f.Unit(0);
    ASSERT_EQ(0, session.HeaderPhase(first.data(), first.size(), &consumed).status);
    EngineDecodeResult r;
    Status s = session.DecodeUnit(f, k, &r);
    EXPECT_EQ(0, s.status);
    EXPECT_EQ(0u, s.error);
    EXPECT_EQ(Describe(f.pictures[k]), Describe(r));
}

// --- Sequences with persistent Rice adaptation ------------------------------
// libavcodec 5.1's slice threads can crash on them (tests/fuzz/corpus keeps
// the stream that showed it), so the engine takes such an SPS in only where
// it can drop the slice threads first: before any picture. Later libavcodec
// takes them in anywhere.

// The SPS NAL (header included) with a range extension that turns the flag
// on. x265 writes no extension: the bit before the stop bit is
// sps_extension_present_flag = 0.
std::vector<uint8_t> WithPersistentRice(const std::vector<uint8_t>& sps) {
    std::vector<bool> bits(16, false);  // the NAL header, copied back as it was
    BitReader br(sps.data() + 2, sps.size() - 2);
    for (bool bit = br.ReadFlag(); !br.Failed(); bit = br.ReadFlag()) bits.push_back(bit);
    while (!bits.back()) bits.pop_back();
    bits.pop_back();  // the stop bit
    EXPECT_FALSE(bits.back()) << "the SPS has an extension already";
    bits.pop_back();
    // present, range; 7 other extension flags; 7 range flags; the flag; one more; stop bit.
    for (char c : std::string("11" "0000000" "0000000" "1" "0" "1")) bits.push_back(c == '1');
    while (bits.size() % 8 != 0) bits.push_back(false);
    std::vector<uint8_t> out(sps.begin(), sps.begin() + 2);
    size_t zeros = 0;
    for (size_t i = 16; i < bits.size(); i += 8) {
        uint8_t byte = 0;
        for (size_t b = 0; b < 8; ++b) byte = static_cast<uint8_t>(byte << 1 | (bits[i + b] ? 1 : 0));
        if (zeros >= 2 && byte <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    return out;
}

// Unit 0's parameter sets with the SPS rewritten, then the slices of `unit`.
std::vector<uint8_t> RiceUnit(const Fixture& f, size_t unit) {
    const std::vector<uint8_t> first = f.Unit(0);
    std::vector<uint8_t> out;
    NalReader reader(first.data(), first.size());
    NalUnit nal;
    while (reader.Next(&nal)) {
        if (nal.type != kNalVps && nal.type != kNalSps && nal.type != kNalPps) continue;
        std::vector<uint8_t> payload(first.begin() + nal.payloadOffset,
                                     first.begin() + nal.payloadOffset + nal.payloadSize);
        if (nal.type == kNalSps) payload = WithPersistentRice(payload);
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), payload.begin(), payload.end());
    }
    const std::vector<uint8_t> slices = unit == 0 ? std::vector<uint8_t>() : f.Unit(unit);
    out.insert(out.end(), slices.begin(), slices.end());
    return out;
}

std::string ThreadsName(uint32_t cores, uint32_t threadMode) {
    return std::to_string(cores) + "Cores" + (threadMode == kThreadModeThroughput ? "Throughput" : "LowDelay");
}

struct RiceCase {
    uint32_t cores;
    uint32_t threadMode;
    bool refused;  // once pictures were decoded
};

class PersistentRiceTest : public EngineTest, public ::testing::WithParamInterface<RiceCase> {};

TEST_P(PersistentRiceTest, AfterPicturesOnlySliceThreadsRefuseTheUnit) {
    LOAD_FIXTURE_OR_SKIP("i420_noreorder", f);
    Session session(GetParam().cores);
    ASSERT_EQ(0, SetThreadMode(session.handle, GetParam().threadMode).status);
    EngineDecodeResult r;
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(0, session.DecodeUnit(f, i, &r).status) << i;
    session.Refill();
    const std::vector<uint8_t> unit = RiceUnit(f, 3);

    Status s = session.Full(unit.data(), unit.size(), &r);

    if (GetParam().refused && SliceThreadRiceWorkaround::kNeeded) {
        EXPECT_EQ(0x2Au, s.error & 0xFF);
        EXPECT_EQ(0u, r.outputPresent);
        EXPECT_TRUE(session.BlockUntouched());
        // After a reset the decoder is rebuilt without slice threads and
        // takes the unit in.
        ASSERT_EQ(0, Control(session.handle, kControlReset).status);
        s = session.Full(unit.data(), unit.size(), &r);
    }
    EXPECT_NE(0x2Au, s.error & 0xFF);
    // Every later unit too, whatever libavcodec makes of slices coded
    // without the flag.
    for (size_t i = 4; i < f.units.size(); ++i) {
        EXPECT_NE(0x2Au, session.DecodeUnit(f, i, &r).error & 0xFF) << i;
    }
}

TEST_P(PersistentRiceTest, AtTheStartTheUnitIsTakenIn) {
    LOAD_FIXTURE_OR_SKIP("i420_noreorder", f);
    Session session(GetParam().cores);
    ASSERT_EQ(0, SetThreadMode(session.handle, GetParam().threadMode).status);
    EngineDecodeResult r;
    EXPECT_NE(0x2Au, session.DecodeUnit(RiceUnit(f, 0), true, &r).error & 0xFF);
    for (size_t i = 1; i < f.units.size(); ++i) {
        EXPECT_NE(0x2Au, session.DecodeUnit(f, i, &r).error & 0xFF) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, PersistentRiceTest,
                         ::testing::Values(RiceCase{1, kThreadModeLowDelay, false},
                                           RiceCase{4, kThreadModeLowDelay, true},
                                           RiceCase{4, kThreadModeThroughput, false}),
                         [](const ::testing::TestParamInfo<RiceCase>& p) {
                             return ThreadsName(p.param.cores, p.param.threadMode);
                         });

// Decodes the units the way the codec and its host do, with the size-change
// recovery, checking the engine's part of it; the pictures handed out.
struct UnitRef {
    const Fixture* fixture;
    size_t index;
};

std::vector<std::string> DecodeWithRecovery(Session& session, const std::vector<UnitRef>& units,
                                            int* recoveries) {
    std::vector<std::string> out;
    EngineDecodeResult r;
    for (const UnitRef& ref : units) {
        const std::vector<uint8_t> unit = ref.fixture->Unit(ref.index);
        uint32_t consumed = 0;
        if (ref.fixture->units[ref.index].hasParameterSets) {
            Status header = session.HeaderPhase(unit.data(), unit.size(), &consumed);
            // The host passes such a unit again as a frame unit.
            if ((header.error & 0xFF) == kErrorSequenceChange) consumed = 0;
        }
        Status s = session.Full(unit.data() + consumed, unit.size() - consumed, &r);
        if (s.status != 0 && (s.error & 0xFF) == kErrorSequenceChange) {
            ++*recoveries;
            EXPECT_EQ(0u, r.outputPresent);
            EXPECT_EQ(0, Control(session.handle, kControlReset).status);
            session.Refill();
            // With the old layout: the engine only learns the new sequence.
            s = session.Full(unit.data(), unit.size(), &r);
            EXPECT_EQ(0, s.status);
            EXPECT_EQ(0u, s.error);
            EXPECT_EQ(0u, r.outputPresent);
            EXPECT_TRUE(session.BlockUntouched());
            EXPECT_EQ(0, session.Relayout().status);
            s = session.Full(unit.data(), unit.size(), &r);
        }
        EXPECT_EQ(0, s.status) << ref.fixture->name << " unit " << ref.index;
        EXPECT_EQ(0u, s.error) << ref.fixture->name << " unit " << ref.index;
        if (r.outputPresent == 1) out.push_back(Describe(r));
    }
    EXPECT_EQ(0, Control(session.handle, kControlFlush).status);
    for (int guard = 0; guard < 64; ++guard) {
        session.Full(nullptr, 0, &r);
        if (r.outputPresent != 1) break;
        out.push_back(Describe(r));
    }
    return out;
}

std::vector<UnitRef> Units(const Fixture& f, size_t from = 0, size_t to = SIZE_MAX) {
    std::vector<UnitRef> refs;
    for (size_t i = from; i < std::min(to, f.units.size()); ++i) refs.push_back({&f, i});
    return refs;
}

std::vector<UnitRef> Join(std::vector<UnitRef> a, const std::vector<UnitRef>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class RecoveryTest : public EngineTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RecoveryTest, SizeGrowsThenShrinksWithEachPictureOnce) {
    LOAD_FIXTURE_OR_SKIP("size_change", f);
    const size_t k = SecondSequence(f);
    ASSERT_GT(k, 0u);
    const auto small = Units(f, 0, k), large = Units(f, k);
    const auto smallPictures = Expected(f, 0, k), largePictures = Expected(f, k);

    Session session(GetParam());
    int recoveries = 0;
    EXPECT_EQ(Join(Join(smallPictures, largePictures), smallPictures),
              DecodeWithRecovery(session, Join(Join(small, large), small), &recoveries));
    EXPECT_EQ(2, recoveries);
}

TEST_P(RecoveryTest, ReorderingStreamAfterAChangeGivesEachPictureOnce) {
    LOAD_FIXTURE_OR_SKIP("i420_noreorder", plain);
    LOAD_FIXTURE_OR_SKIP("i420_bframes", reordered);
    Session session(GetParam());
    int recoveries = 0;
    EXPECT_EQ(Join(Expected(plain), Expected(reordered)),
              DecodeWithRecovery(session, Join(Units(plain), Units(reordered)), &recoveries));
    EXPECT_EQ(1, recoveries);
}

TEST_P(RecoveryTest, PicturesHeldAtAChangeAreDropped) {
    LOAD_FIXTURE_OR_SKIP("i420_noreorder", plain);
    LOAD_FIXTURE_OR_SKIP("i420_bframes", reordered);
    Session session(GetParam());
    int recoveries = 0;
    std::vector<std::string> out =
        DecodeWithRecovery(session, Join(Units(reordered), Units(plain)), &recoveries);
    EXPECT_EQ(1, recoveries);
    const std::vector<std::string> tail = Expected(plain);
    ASSERT_GE(out.size(), tail.size());
    const size_t held = out.size() - tail.size();
    EXPECT_LT(held, reordered.pictures.size());
    EXPECT_EQ(Join(Expected(reordered, 0, held), tail), out);
}

// At the second IDR libavcodec finishes the first GOP's held pictures all
// at once; a reset before they are all taken leaves none of them behind.
TEST_P(RecoveryTest, AResetLeavesNoPictureOfTheStreamBefore) {
    LOAD_FIXTURE_OR_SKIP("gop_idr6_b3", f);
    Session session(GetParam());
    EngineDecodeResult r;
    for (size_t i = 0; i <= 6; ++i) ASSERT_EQ(0, session.DecodeUnit(f, i, &r).status) << i;
    ASSERT_EQ(0, Control(session.handle, kControlReset).status);
    session.Refill();
    const std::vector<uint8_t> first = f.Unit(0);
    ASSERT_EQ(0, session.Full(first.data(), first.size(), &r).status);  // learns the sequence
    ASSERT_EQ(0u, r.outputPresent);

    EXPECT_EQ(Expected(f), DecodeAll(session, f));
}

INSTANTIATE_TEST_SUITE_P(Cores, RecoveryTest, ::testing::Values(1u, 4u));

TEST_F(EngineTest, ResetForgetsTheSequence) {
    LOAD_FIXTURE_OR_SKIP("i420_noreorder", f);
    Session session;
    EngineDecodeResult r;
    ASSERT_EQ(0, session.DecodeUnit(f, 0, &r).status);
    ASSERT_EQ(0, SetParams(session.handle, kDecodeModeHeaderOnly).status);

    Status s = Control(session.handle, kControlReset);

    EXPECT_EQ(0, s.status);
    EXPECT_EQ(0u, s.error);
    EngineBufferInfoResult info;
    ASSERT_EQ(0, BufferInfo(session.handle, &info).status);
    EXPECT_EQ(0u, info.minOutputBufferSizes[0]);
    // Back in full-decode mode: the first decode learns, the next one decodes.
    const std::vector<uint8_t> unit = f.Unit(0);
    session.Refill();
    s = session.Full(unit.data(), unit.size(), &r);
    EXPECT_EQ(0, s.status);
    EXPECT_EQ(0u, s.error);
    EXPECT_EQ(0u, r.outputPresent);
    EXPECT_TRUE(session.BlockUntouched());
    s = session.Full(unit.data(), unit.size(), &r);
    EXPECT_EQ(0u, s.error);
    EXPECT_EQ(Describe(f.pictures[0]), Describe(r));
    for (size_t i = 1; i < f.units.size(); ++i) {
        ASSERT_EQ(0, session.DecodeUnit(f, i, &r).status);
        EXPECT_EQ(Describe(f.pictures[i]), Describe(r)) << i;
    }
}

// --- Damage ------------------------------------------------------------------

TEST_F(EngineTest, DamagedPictureFailsWithoutTheFatalBitAndIsStillHandedOut) {
    LOAD_FIXTURE_OR_SKIP("i420_noreorder", f);
    Session session;
    EngineSetHashCheckRequest hashCheck{sizeof(hashCheck), kCommandControl, kControlSetHashCheck, 1};
    EngineStatusResult status{sizeof(status), 0};
    ASSERT_EQ(0, EngineCommand(session.handle, &hashCheck, &status));
    EngineDecodeResult r;
    ASSERT_EQ(0, session.DecodeUnit(f, 0, &r).status);
    std::vector<uint8_t> unit = f.Unit(1);
    // Flip bytes in the middle of the slice data; its picture hash then fails.
    const size_t sliceStart = test::BytesBeforeFirstSliceOrSei(unit.data(), unit.size());
    for (size_t i = sliceStart + (unit.size() - sliceStart) / 2;
         i < sliceStart + (unit.size() - sliceStart) / 2 + 8; ++i) {
        unit[i] = static_cast<uint8_t>(unit[i] ^ 0x5A);
    }

    Status s = session.Full(unit.data(), unit.size(), &r);

    EXPECT_NE(0, s.status);
    EXPECT_NE(0u, s.error);
    EXPECT_EQ(0u, s.error & kErrorClassFatal);
    EXPECT_EQ(1u, r.outputPresent);
    EXPECT_EQ(1u, r.facts.damaged);
    EXPECT_EQ(static_cast<uint8_t>(HashCheck::kMismatched), r.facts.hashCheck);
    EXPECT_NE(Describe(f.pictures[1]), Describe(r));
}

// Tiles and WPP in one PPS. A libavcodec without patches/libavcodec/0016
// decodes each such picture wrongly and says nothing: every one is handed
// out damaged, with the code of a feature the decoder cannot handle, in the
// request that hands it out. Ours decodes each as HM does, without a code.
struct ThreadCase {
    uint32_t cores;
    uint32_t threadMode;
};

class TilesWithWppTest : public EngineTest, public ::testing::WithParamInterface<ThreadCase> {};

TEST_P(TilesWithWppTest, EachPictureIsTheReferenceOrMarked) {
    LOAD_FIXTURE_OR_SKIP("tiles_wpp", f);
    Session session(GetParam().cores);
    ASSERT_EQ(0, SetThreadMode(session.handle, GetParam().threadMode).status);
    std::vector<std::string> pictures;
    auto check = [&](const Status& s, const EngineDecodeResult& r, size_t request) {
        if (r.outputPresent != 1) return;
        pictures.push_back(Describe(r));
        if (TilesWithWppPictures::kNeeded) {
            EXPECT_EQ(kErrorUnsupportedStream, s.error) << request;
            EXPECT_EQ(1u, r.facts.damaged) << request;
        } else {
            EXPECT_EQ(kEngineOk, s.error) << request;
            EXPECT_EQ(0u, r.facts.damaged) << request;
        }
    };
    EngineDecodeResult r;
    for (size_t i = 0; i < f.units.size(); ++i) check(session.DecodeUnit(f, i, &r), r, i);
    ASSERT_EQ(0, Control(session.handle, kControlFlush).status);
    for (size_t i = f.units.size(); i < f.units.size() + 64; ++i) {
        const Status s = session.Full(nullptr, 0, &r);
        if (r.outputPresent != 1) break;
        check(s, r, i);
    }
    ASSERT_EQ(f.pictures.size(), pictures.size());
    if (!TilesWithWppPictures::kNeeded) {
        EXPECT_EQ(Expected(f), pictures);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, TilesWithWppTest,
                         ::testing::Values(ThreadCase{1, kThreadModeLowDelay}, ThreadCase{4, kThreadModeLowDelay},
                                           ThreadCase{4, kThreadModeThroughput}),
                         [](const ::testing::TestParamInfo<ThreadCase>& p) {
                             return ThreadsName(p.param.cores, p.param.threadMode);
                         });

// --- Memory ------------------------------------------------------------------

class AlignmentTest : public EngineTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(AlignmentTest, PowersOfTwoAreHonouredOthersRefused) {
    const uint32_t alignment = GetParam();
    const bool valid = alignment != 0 && (alignment & (alignment - 1)) == 0;
    for (uint32_t size : {1u, 100u, 4096u + 3u}) {
        void* block = AlignedAllocate(nullptr, alignment, size);
        if (!valid) {
            EXPECT_EQ(nullptr, block) << alignment;
            continue;
        }
        ASSERT_NE(nullptr, block) << alignment;
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % alignment) << alignment;
        std::memset(block, 0x3C, size);  // all of it the test's
        AlignedFree(nullptr, block);
    }
}

INSTANTIATE_TEST_SUITE_P(Alignments, AlignmentTest,
                         ::testing::Values(1u, 2u, 4u, 8u, 128u, 4096u, 65536u, 0u, 3u, 48u, 0x80000001u));

TEST_F(EngineTest, AlignedFreeIgnoresNullAndArmedFailureIsHonoured) {
    AlignedFree(nullptr, nullptr);
    ArmAllocationFailure(2);
    void* first = AlignedAllocate(nullptr, 128, 64);
    void* second = AlignedAllocate(nullptr, 128, 64);
    void* third = AlignedAllocate(nullptr, 128, 64);
    EXPECT_NE(nullptr, first);
    EXPECT_EQ(nullptr, second);
    EXPECT_NE(nullptr, third);
    EXPECT_EQ(3, ArmAllocationFailure(0));
    AlignedFree(nullptr, first);
    AlignedFree(nullptr, third);
}

TEST_F(EngineTest, DecodeSurvivesEachOfItsAllocationsFailing) {
    LOAD_FIXTURE_OR_SKIP("i420_noreorder", f);
    int64_t made = 0;
    {
        Session probe;
        ArmAllocationFailure(0);
        EngineDecodeResult r;
        ASSERT_EQ(0, probe.DecodeUnit(f, 0, &r).status);
        made = ArmAllocationFailure(0);
    }
    ASSERT_GT(made, 0);
    for (int64_t n = 1; n <= made; ++n) {
        Session session;
        ASSERT_NE(nullptr, session.handle);
        ArmAllocationFailure(n);
        EngineDecodeResult r;
        Status s = session.DecodeUnit(f, 0, &r);
        ArmAllocationFailure(0);
        EXPECT_NE(0, s.status) << "allocation " << n;
        EXPECT_EQ(0x402Bu, s.error) << "allocation " << n;
        // The instance is still usable.
        s = session.DecodeUnit(f, 0, &r);
        EXPECT_EQ(0, s.status) << "allocation " << n;
        EXPECT_EQ(Describe(f.pictures[0]), Describe(r)) << "allocation " << n;
    }
}

// Each allocation of libavcodec's while the decoder opens, failing in turn:
// the start request either goes on without it (fewer threads) or fails as
// memory, never as an unsupported stream; the instance then decodes.
class StartDecoderTest : public EngineTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(StartDecoderTest, AFailedAllocationIsMemoryAndTheInstanceStillDecodes) {
    const uint32_t mode = GetParam();
    LOAD_FIXTURE_OR_SKIP("i420_noreorder", f);
    int64_t made = 0;
    {
        Session probe(4, false);
        ASSERT_EQ(0, SetThreadMode(probe.handle, mode).status);
        ArmAllocationFailure(0, AllocationSource::kLibavcodec);
        ASSERT_EQ(0, Control(probe.handle, kControlStartDecoder).status);
        made = ArmAllocationFailure(0, AllocationSource::kLibavcodec);
    }
    if (made == 0)
        GTEST_SKIP() << "libavcodec's allocations do not pass the module's hook (system library)";
    int failed = 0;
    for (int64_t n = 1; n <= made; ++n) {
        Session session(4, false);
        ASSERT_NE(nullptr, session.handle);
        ASSERT_EQ(0, SetThreadMode(session.handle, mode).status);
        ArmAllocationFailure(n, AllocationSource::kLibavcodec);
        const Status s = Control(session.handle, kControlStartDecoder);
        ArmAllocationFailure(0, AllocationSource::kLibavcodec);
        if (s.status != 0) {
            ++failed;
            EXPECT_EQ(0x402Bu, s.error) << "allocation " << n;
        } else {
            EXPECT_EQ(0u, s.error) << "allocation " << n;
        }
        // A failed start leaves the decoder for the first picture to open.
        EngineDecodeResult r;
        EXPECT_EQ(0, session.DecodeUnit(f, 0, &r).status) << "allocation " << n;
        if (r.outputPresent != 1) {  // frame threads hold it back
            EXPECT_EQ(0, Control(session.handle, kControlFlush).status);
            session.Full(nullptr, 0, &r);
        }
        EXPECT_EQ(Describe(f.pictures[0]), Describe(r)) << "allocation " << n;
    }
    EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(ThreadModes, StartDecoderTest, ::testing::Values(kThreadModeLowDelay, kThreadModeThroughput),
                         [](const ::testing::TestParamInfo<uint32_t>& param) {
                             return std::string(param.param == kThreadModeThroughput ? "Throughput" : "LowDelay");
                         });

struct SteadyCase {
    const char* fixture;
    uint32_t cores;
    size_t warmUp;  // units until the picture pool holds the stream's peak
};
void PrintTo(const SteadyCase& c, std::ostream* out) {
    *out << c.fixture << " on " << c.cores << " cores";
}

class SteadyStateTest : public EngineTest, public ::testing::WithParamInterface<SteadyCase> {};

TEST_P(SteadyStateTest, NoAllocationAfterTheFirstPictures) {
    const SteadyCase& c = GetParam();
    LOAD_FIXTURE_OR_SKIP(c.fixture, f);
    ASSERT_GT(f.units.size(), c.warmUp + 2);
    Session session(c.cores);
    EngineDecodeResult r;
    for (size_t i = 0; i < c.warmUp; ++i) ASSERT_EQ(0, session.DecodeUnit(f, i, &r).status);
    ArmAllocationFailure(0);
    for (size_t i = c.warmUp; i < f.units.size(); ++i) ASSERT_EQ(0, session.DecodeUnit(f, i, &r).status);
    EXPECT_EQ(0, ArmAllocationFailure(0));
}

TEST_P(SteadyStateTest, RunsOfTheWholeStreamAfterTheFirstAllocateNothing) {
    const SteadyCase& c = GetParam();
    LOAD_FIXTURE_OR_SKIP(c.fixture, f);
    Session session(c.cores);
    const std::vector<std::string> want = Expected(f);
    EXPECT_EQ(want, DecodeAll(session, f));
    ArmAllocationFailure(0);
    for (int run = 0; run < 3; ++run) EXPECT_EQ(want, DecodeAll(session, f)) << "run " << run;
    EXPECT_EQ(0, ArmAllocationFailure(0));
}

// The pool grows until the reference pictures fill the DPB; a B pyramid
// reaches its peak of held pictures in its second group.
INSTANTIATE_TEST_SUITE_P(Fixtures, SteadyStateTest,
                         ::testing::Values(SteadyCase{"i420_noreorder", 1, 5},
                                           SteadyCase{"i420_noreorder", 4, 5},
                                           SteadyCase{"i420_bframes", 1, 9},
                                           SteadyCase{"i420_bframes", 4, 9}));

}  // namespace
}  // namespace h265dec
