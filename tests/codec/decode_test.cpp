// Decode: the header phase, the plane-block layout, the capacity rule, the
// size-change recovery and the result rules, against the fake engine.
#include "codec_test_support.h"

namespace h265dec {
namespace test {
namespace {

const std::vector<Kind> kHeaderAndFrame = {Kind::kSetParams, Kind::kDecode, Kind::kBufferInfo,
                                           Kind::kSetParams, Kind::kDecode};
const std::vector<Kind> kFrameOnly = {Kind::kSetParams, Kind::kDecode};
const std::vector<Kind> kRecovery = {Kind::kSetParams, Kind::kDecode,     Kind::kReset,
                                     Kind::kDecode,    Kind::kBufferInfo, Kind::kDecode};

void ExpectSetParams(const fake::Request& r, uint32_t mode) {
    EXPECT_EQ(Kind::kSetParams, r.kind);
    EXPECT_EQ(mode, r.decodeMode);
    EXPECT_EQ(0u, r.displayWidth);
    EXPECT_EQ(0x7FFFFFFFu, r.frameSkipMode);
    EXPECT_EQ(0u, r.outputOrder);
}

// The descriptor a decode request carried: count, three buffers laid out
// back to back from `block`, three sizes, nothing beyond.
void ExpectLayout(const OutputBufferDesc& d, const uint8_t* block, uint32_t s0, uint32_t s1, uint32_t s2) {
    EXPECT_EQ(3u, d.bufferCount);
    EXPECT_EQ(block, d.buffers[0]);
    EXPECT_EQ(block + s0, d.buffers[1]);
    EXPECT_EQ(block + s0 + s1, d.buffers[2]);
    EXPECT_EQ(s0, d.bufferSizes[0]);
    EXPECT_EQ(s1, d.bufferSizes[1]);
    EXPECT_EQ(s2, d.bufferSizes[2]);
    for (uint32_t i = 3; i < kMaxOutputBuffers; ++i) {
        EXPECT_EQ(nullptr, d.buffers[i]) << i;
        EXPECT_EQ(0u, d.bufferSizes[i]) << i;
    }
}

TEST_F(CodecTest, HeaderPhaseReadsParameterSetsThenLaysTheBlockOut) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Engine::bufferInfoDefault = fake::SizesFor(64, 32);
    fake::DecodeAnswer header;
    header.consumed = 40;
    Engine::decodeAnswers.push_back(header);

    EXPECT_EQ(1, Decode(0));

    ASSERT_EQ(kHeaderAndFrame, Engine::Kinds());
    const auto& r = Engine::requests;
    ExpectSetParams(r[0], kDecodeModeHeaderOnly);
    // Header-only decode: the whole unit, with the descriptor as Open left it.
    EXPECT_EQ(unit.data(), r[1].data);
    EXPECT_EQ(200u, r[1].byteCount);
    EXPECT_EQ(0u, r[1].timestamp);
    EXPECT_EQ(0u, r[1].output.bufferCount);
    EXPECT_EQ(nullptr, r[1].output.buffers[0]);
    ExpectSetParams(r[3], kDecodeModeFull);
    // Frame decode: what the header phase left, into the new layout.
    EXPECT_EQ(unit.data() + 40, r[4].data);
    EXPECT_EQ(160u, r[4].byteCount);
    EXPECT_EQ(0u, r[4].timestamp);
    const uint8_t* block = codec.OutputDesc()->buffers[0];
    ASSERT_NE(nullptr, block);
    ExpectLayout(r[4].output, block, 2048, 512, 512);
    ExpectLayout(*codec.OutputDesc(), block, 2048, 512, 512);
    for (const fake::Request& request : r) EXPECT_EQ(codec.Engine(), request.handle);
    EXPECT_EQ(1, ArmAllocationFailure(0));  // the plane block
    EXPECT_EQ(0, Flags());
}

TEST_F(CodecTest, NonzeroTagRunsTheFramePhaseOnly) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    EXPECT_EQ(1, Decode(3));
    ASSERT_EQ(kFrameOnly, Engine::Kinds());
    ExpectSetParams(Engine::requests[0], kDecodeModeFull);
    EXPECT_EQ(unit.data(), Engine::requests[1].data);
    EXPECT_EQ(200u, Engine::requests[1].byteCount);
    ExpectLayout(Engine::requests[1].output, codec.OutputDesc()->buffers[0], 2048, 512, 512);
}

TEST_F(CodecTest, SecondHeaderPhaseReusesThePlaneBlock) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    const uint8_t* block = codec.OutputDesc()->buffers[0];
    Engine::bufferInfoDefault = fake::SizesFor(128, 64);

    EXPECT_EQ(1, Decode(0));

    EXPECT_EQ(kHeaderAndFrame, Engine::Kinds());
    EXPECT_EQ(0, ArmAllocationFailure(0));
    // The header-only decode still saw the old layout.
    ExpectLayout(Engine::requests[1].output, block, 2048, 512, 512);
    ExpectLayout(Engine::requests[4].output, block, 8192, 2048, 2048);
}

TEST_F(CodecTest, ParameterSetsOnlyUnitLeavesNothingForTheFrameDecode) {
    ASSERT_NO_FATAL_FAILURE(Open());
    fake::DecodeAnswer header;
    header.consumed = 200;
    Engine::decodeAnswers = {header, fake::Failure(kErrorShortData)};

    EXPECT_EQ(1, Decode(0));

    ASSERT_EQ(kHeaderAndFrame, Engine::Kinds());
    EXPECT_EQ(0u, Engine::requests[4].byteCount);
    EXPECT_EQ(unit.data() + 200, Engine::requests[4].data);
    EXPECT_EQ(3u, codec.OutputDesc()->bufferCount);
    EXPECT_EQ(0x2027, Flags());
    EXPECT_THAT(Deliveries(), IsEmpty());
}

TEST_F(CodecTest, NegativeSizeReachesTheEngineAsShortData) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    ASSERT_EQ(1, codec.Decode(unit.data(), -1, 4, 0));
    ASSERT_EQ(1, codec.Decode(unit.data(), INT32_MIN, 0, 0));
    for (const fake::Request& r : Engine::OfKind(Kind::kDecode)) EXPECT_LE(r.byteCount, 4u);
}

class LayoutByCountTest : public CodecTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(LayoutByCountTest, SetsAddressesAsFarAsTheCountAndEverySize) {
    ASSERT_NO_FATAL_FAILURE(Open());
    fake::BufferInfoAnswer info = fake::SizesFor(64, 32);
    info.count = GetParam();
    Engine::bufferInfoDefault = info;

    ASSERT_EQ(1, Decode(0));

    const OutputBufferDesc& d = *codec.OutputDesc();
    ASSERT_NE(nullptr, d.buffers[0]);
    EXPECT_EQ(GetParam(), d.bufferCount);
    EXPECT_EQ(GetParam() > 1 ? d.buffers[0] + 2048 : nullptr, d.buffers[1]);
    EXPECT_EQ(GetParam() > 2 ? d.buffers[0] + 2560 : nullptr, d.buffers[2]);
    EXPECT_EQ(2048u, d.bufferSizes[0]);
    EXPECT_EQ(512u, d.bufferSizes[1]);
    EXPECT_EQ(512u, d.bufferSizes[2]);
}

INSTANTIATE_TEST_SUITE_P(Counts, LayoutByCountTest, ::testing::Values(1u, 2u, 3u));

TEST_F(CodecTest, PlaneBlockAllocationFailureIsRetriedByTheNextHeaderPhase) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Engine::bufferInfoDefault = fake::SizesFor(64, 32);
    ArmAllocationFailure(1);

    EXPECT_EQ(0, Decode(0));

    EXPECT_EQ(std::vector<Kind>({Kind::kSetParams, Kind::kDecode, Kind::kBufferInfo}), Engine::Kinds());
    EXPECT_EQ(0x2B, Flags());
    const OutputBufferDesc& d = *codec.OutputDesc();
    EXPECT_EQ(nullptr, d.buffers[0]);
    EXPECT_EQ(0u, d.bufferCount);
    EXPECT_EQ(2048u, d.bufferSizes[0]);  // stored before the allocation

    // A frame phase now offers no buffers; the engine refuses it.
    Engine::requests.clear();
    Engine::decodeAnswers.push_back(fake::Failure(kErrorNoBufferCount));
    EXPECT_EQ(1, Decode(6));
    ASSERT_EQ(kFrameOnly, Engine::Kinds());
    EXPECT_EQ(0u, Engine::requests[1].output.bufferCount);
    EXPECT_THAT(Deliveries(), IsEmpty());

    Engine::requests.clear();
    ArmAllocationFailure(0);
    EXPECT_EQ(1, Decode(0));
    EXPECT_EQ(kHeaderAndFrame, Engine::Kinds());
    EXPECT_EQ(1, ArmAllocationFailure(0));
    ASSERT_NE(nullptr, d.buffers[0]);
    ExpectLayout(Engine::requests[4].output, d.buffers[0], 2048, 512, 512);
}

struct CapacityCase {
    const char* name;
    uint32_t sizes[3];
    bool fits;
    int32_t capacity = 0;       // key 259 before Open; 0: never set
    uint32_t planeBlock = 0;    // its size afterwards; 0: the default block
    uint32_t coded = 0;         // luma samples of the coded picture the engine reports
};
void PrintTo(const CapacityCase& c, std::ostream* out) {
    *out << c.name;
}

class CapacityTest : public CodecTest, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(CapacityTest, RefusesSizesBeyondThePlaneBlock) {
    const CapacityCase& c = GetParam();
    int32_t capacity = c.capacity;
    if (capacity != 0) {
        ASSERT_EQ(1, codec.Control(H265DEC_KEY_CAPACITY, &capacity, 0));
    }
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    fake::BufferInfoAnswer info;
    std::copy(c.sizes, c.sizes + 3, info.sizes);
    info.codedLumaSamples = c.coded;
    Engine::bufferInfoDefault = info;

    const int32_t result = Decode(0);

    const OutputBufferDesc& d = *codec.OutputDesc();
    if (c.fits) {
        EXPECT_EQ(1, result);
        EXPECT_EQ(kHeaderAndFrame, Engine::Kinds());
        ExpectLayout(d, d.buffers[0], c.sizes[0], c.sizes[1], c.sizes[2]);
        EXPECT_EQ(0, Flags());
        // Memory follows the stream: the default blocks until a picture needs more.
        const uint32_t block = c.planeBlock != 0 ? c.planeBlock : kPlaneBlockSize;
        EXPECT_EQ(block, codec.PlaneBlockSize());
        EXPECT_EQ(block + kPlaneHeaderSize, codec.FrameBufferSize());
        return;
    }
    EXPECT_EQ(0, result);
    EXPECT_EQ(std::vector<Kind>({Kind::kSetParams, Kind::kDecode, Kind::kBufferInfo}), Engine::Kinds());
    EXPECT_EQ(0x2C, Flags());
    EXPECT_EQ(0u, d.bufferCount);
    EXPECT_NE(nullptr, d.buffers[0]);

    // Frame decodes now offer no buffers at all.
    Engine::requests.clear();
    Engine::decodeAnswers.push_back(fake::Failure(kErrorNoBufferCount));
    EXPECT_EQ(1, Decode(2));
    EXPECT_EQ(0u, Engine::LastOfKind(Kind::kDecode).output.bufferCount);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CapacityTest,
    ::testing::Values(CapacityCase{"Exactly2560x1600", {4096000, 1024000, 1024000}, true},
                      CapacityCase{"OneLumaRowMore", {4098560, 1024640, 1024640}, false},
                      CapacityCase{"OneByteOver", {4096000, 1024000, 1024001}, false},
                      CapacityCase{"LumaAloneOver", {6144001, 0, 0}, false},
                      CapacityCase{"NoWrapAround", {0xFFFFFFF0u, 0x20, 0x20}, false},
                      CapacityCase{"Hd1080AtTheLargestCapacity", {2073600, 518400, 518400}, true,
                                   H265DEC_CAPACITY_MAX},
                      CapacityCase{"Uhd2160AtTheLargestCapacity", {8294400, 2073600, 2073600}, true,
                                   H265DEC_CAPACITY_MAX, 12441600},
                      CapacityCase{"Uhd2160AtExactlyItsCapacity", {8294400, 2073600, 2073600}, true, 8294400,
                                   12441600},
                      CapacityCase{"Dci4kAboveA2160Capacity", {8847360, 2211840, 2211840}, false, 8294400},
                      CapacityCase{"LargestPictureOfAnyLevel", {35651584, 8912896, 8912896}, true,
                                   H265DEC_CAPACITY_MAX, 53477376},
                      CapacityCase{"AboveTheLargestCapacity", {35651588, 8912897, 8912897}, false,
                                   H265DEC_CAPACITY_MAX},
                      // The coded picture may be up to twice the capacity, whatever its window shows.
                      CapacityCase{"Hd1080CodedAs1088", {2073600, 518400, 518400}, true, 0, 0, 1920 * 1088},
                      CapacityCase{"CodedExactlyTwiceTheCapacity", {4096, 1024, 1024}, true, 0, 0, 8192000},
                      CapacityCase{"CodedOneSampleMore", {4096, 1024, 1024}, false, 0, 0, 8192001},
                      CapacityCase{"Coded4096x4096ShownAs64x64", {4096, 1024, 1024}, false, 0, 0, 4096 * 4096},
                      CapacityCase{"Coded4096x4096AtTheLargestCapacity", {4096, 1024, 1024}, true,
                                   H265DEC_CAPACITY_MAX, 0, 4096 * 4096}),
    test::CaseName);

struct CapacityKeyCase {
    const char* name;
    int32_t value;
    int32_t result;
};

class CapacityKeyTest : public CodecTest, public ::testing::WithParamInterface<CapacityKeyCase> {};

TEST_P(CapacityKeyTest, TakesTheLevelRangeAndShowsAtTheNextOpen) {
    const CapacityKeyCase& c = GetParam();
    int32_t value = c.value;
    EXPECT_EQ(c.result, codec.Control(H265DEC_KEY_CAPACITY, &value, 0));
    EXPECT_EQ(c.value, value);
    const int32_t wanted = c.result == 1 ? c.value : H265DEC_CAPACITY_DEFAULT;
    EXPECT_EQ(wanted, Key(H265DEC_KEY_CAPACITY_IN_FORCE));  // closed: what the next Open uses

    ASSERT_EQ(1, codec.Open(test::Settings(1)));
    EXPECT_EQ(wanted, Key(H265DEC_KEY_CAPACITY_IN_FORCE));
    // A write while open waits for the next Open.
    value = H265DEC_CAPACITY_MAX - 2;
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_CAPACITY, &value, 0));
    EXPECT_EQ(wanted, Key(H265DEC_KEY_CAPACITY_IN_FORCE));
    ASSERT_EQ(1, codec.Open(test::Settings(1)));
    EXPECT_EQ(H265DEC_CAPACITY_MAX - 2, Key(H265DEC_KEY_CAPACITY_IN_FORCE));
    ASSERT_EQ(1, codec.Close());
    EXPECT_EQ(H265DEC_CAPACITY_MAX - 2, Key(H265DEC_KEY_CAPACITY_IN_FORCE));
    EXPECT_EQ(0, Flags());
}

INSTANTIATE_TEST_SUITE_P(
    Values, CapacityKeyTest,
    ::testing::Values(CapacityKeyCase{"Default", H265DEC_CAPACITY_DEFAULT, 1},
                      CapacityKeyCase{"Largest", H265DEC_CAPACITY_MAX, 1},
                      CapacityKeyCase{"Uhd2160", 3840 * 2160, 1},
                      CapacityKeyCase{"BelowTheDefault", H265DEC_CAPACITY_DEFAULT - 1, 0},
                      CapacityKeyCase{"AboveTheLargest", H265DEC_CAPACITY_MAX + 1, 0},
                      CapacityKeyCase{"Negative", -H265DEC_CAPACITY_MAX, 0}),
    test::CaseName);

TEST_F(CodecTest, FailedGrowthKeepsTheBlocksAndOffersNoBuffersUntilTheNextHeaderPhase) {
    int32_t capacity = H265DEC_CAPACITY_MAX;
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_CAPACITY, &capacity, 0));
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    const uint8_t* block = codec.OutputDesc()->buffers[0];
    const uint8_t* frame = codec.FrameBuffer();
    Engine::bufferInfoDefault = fake::SizesFor(3840, 2160);

    for (int64_t failing : {1, 2}) {  // the plane block, then the frame buffer
        Engine::requests.clear();
        ArmAllocationFailure(failing);
        EXPECT_EQ(0, Decode(0));
        EXPECT_EQ(block, codec.OutputDesc()->buffers[0]);
        EXPECT_EQ(frame, codec.FrameBuffer());
        EXPECT_EQ(kPlaneBlockSize, codec.PlaneBlockSize());
        EXPECT_EQ(kFrameBufferSize, codec.FrameBufferSize());
        EXPECT_EQ(0u, codec.OutputDesc()->bufferCount);
        EXPECT_EQ(0x2B, Key(H265DEC_KEY_CALL_ERRORS));
        EXPECT_EQ(std::vector<Kind>({Kind::kSetParams, Kind::kDecode, Kind::kBufferInfo}), Engine::Kinds());
    }
    ArmAllocationFailure(0);
    Engine::decodeAnswers.push_back({});  // the header-only decode
    Engine::decodeAnswers.push_back(fake::WithPicture(fake::MakePicture(3840, 2160, 9)));
    EXPECT_EQ(1, Decode(0));
    EXPECT_EQ(12441600u, codec.PlaneBlockSize());
    ASSERT_EQ(1u, Deliveries().size());
    EXPECT_EQ(12441600, Deliveries()[0].frameSize);
    EXPECT_TRUE(HoldsPlanes(codec.FrameBuffer(), fake::MakePicture(3840, 2160, 9)));
}

// --- Size-change recovery -------------------------------------------------

TEST_F(CodecTest, SizeChangeRecoveryRelaysTheBlockAndDeliversTheNewPicture) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    const uint8_t* block = codec.OutputDesc()->buffers[0];
    const fake::Picture stale = fake::MakePicture(64, 32, 9);
    const fake::Picture fresh = fake::MakePicture(128, 64, 3);
    Engine::decodeAnswers = {fake::Failure(kErrorSequenceChange), fake::WithPicture(stale),
                             fake::WithPicture(fresh)};
    Engine::bufferInfoDefault = fake::SizesFor(128, 64);

    EXPECT_EQ(1, Decode(7));

    ASSERT_EQ(kRecovery, Engine::Kinds());
    const auto& r = Engine::requests;
    ExpectSetParams(r[0], kDecodeModeFull);
    // Both recovery decodes take the whole unit: the first with the old
    // layout, the second with the new one.
    for (size_t i : {size_t{1}, size_t{3}, size_t{5}}) {
        EXPECT_EQ(unit.data(), r[i].data) << i;
        EXPECT_EQ(200u, r[i].byteCount) << i;
    }
    ExpectLayout(r[3].output, block, 2048, 512, 512);
    ExpectLayout(r[5].output, block, 8192, 2048, 2048);
    EXPECT_EQ(0, ArmAllocationFailure(0));
    EXPECT_EQ(0x2A, Flags());

    // Only the picture of the last decode is delivered.
    ASSERT_EQ(1u, Deliveries().size());
    EXPECT_EQ(7u, Deliveries()[0].frameTag);
    EXPECT_EQ(128 * 64 * 3 / 2, Deliveries()[0].frameSize);
    EXPECT_TRUE(HoldsPlanes(Deliveries()[0].bytes.data(), fresh));
    EXPECT_EQ(128, Key(H265DEC_KEY_PICTURE_WIDTH));
    EXPECT_EQ(64, Key(H265DEC_KEY_PICTURE_HEIGHT));
}

// Key 265: the pictures still held come out before the reset, in the order
// the engine hands them out, with the tag of the call; then the new one.
// Written before Open, it holds for the open state; 0 turns it off again.
struct DeliverBeforeResetCase {
    const char* name;
    std::vector<int32_t> writes;  // to key 265, in order, before Open
    bool delivers;
};

class DeliverBeforeResetTest : public CodecTest, public ::testing::WithParamInterface<DeliverBeforeResetCase> {};

TEST_P(DeliverBeforeResetTest, HeldPicturesComeOutBeforeTheRecoveryReset) {
    for (int32_t value : GetParam().writes) ASSERT_EQ(1, codec.Control(H265DEC_KEY_DELIVER_BEFORE_RESET, &value, 0));
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    const fake::Picture held[2] = {fake::MakePicture(64, 32, 4), fake::MakePicture(64, 32, 5)};
    const fake::Picture fresh = fake::MakePicture(128, 64, 3);
    if (GetParam().delivers) {
        // The failed frame decode, two drain decodes with a picture, the one that ends the drain.
        Engine::decodeAnswers = {fake::Failure(kErrorSequenceChange), fake::WithPicture(held[0]),
                                 fake::WithPicture(held[1]), {}, {}, fake::WithPicture(fresh)};
    } else {
        Engine::decodeAnswers = {fake::Failure(kErrorSequenceChange), {}, fake::WithPicture(fresh)};
    }
    Engine::bufferInfoDefault = fake::SizesFor(128, 64);

    EXPECT_EQ(1, Decode(7));

    std::vector<Kind> want = kRecovery;
    if (GetParam().delivers) {
        want.insert(want.begin() + 2, {Kind::kFlush, Kind::kDecode, Kind::kDecode, Kind::kDecode});
    }
    ASSERT_EQ(want, Engine::Kinds());
    std::vector<const fake::Picture*> delivered;
    if (GetParam().delivers) delivered = {&held[0], &held[1]};
    delivered.push_back(&fresh);
    ASSERT_EQ(delivered.size(), Deliveries().size());
    for (size_t i = 0; i < delivered.size(); ++i) {
        EXPECT_EQ(7u, Deliveries()[i].frameTag) << i;
        EXPECT_TRUE(HoldsPlanes(Deliveries()[i].bytes.data(), *delivered[i])) << i;
    }
    EXPECT_EQ(0x2A, Flags());
}

INSTANTIATE_TEST_SUITE_P(Key265, DeliverBeforeResetTest,
                         ::testing::Values(DeliverBeforeResetCase{"Default", {}, false},
                                           DeliverBeforeResetCase{"One", {1}, true},
                                           DeliverBeforeResetCase{"AnyNonzero", {-3}, true},
                                           DeliverBeforeResetCase{"OnThenOff", {1, 0}, false}),
                         test::CaseName);

struct TriggerCase {
    int32_t status;
    uint32_t error;
    bool recovers;
};
void PrintTo(const TriggerCase& c, std::ostream* out) {
    *out << "status " << c.status << " code 0x" << std::hex << c.error;
}

class RecoveryTriggerTest : public CodecTest, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(RecoveryTriggerTest, RecoversOnlyFromAFailureWithLowByte2A) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    fake::DecodeAnswer first;
    first.status = GetParam().status;
    first.error = GetParam().error;
    Engine::decodeAnswers.push_back(first);

    Decode(1);

    EXPECT_EQ(GetParam().recovers ? kRecovery : kFrameOnly, Engine::Kinds());
    EXPECT_EQ(static_cast<int32_t>(GetParam().error), Flags());
}

INSTANTIATE_TEST_SUITE_P(Codes, RecoveryTriggerTest,
                         ::testing::Values(TriggerCase{-1, 0x2A, true}, TriggerCase{-1, 0x202A, true},
                                           TriggerCase{-1, 0x402A, true}, TriggerCase{1, 0x2A, true},
                                           TriggerCase{0, 0x2A, false}, TriggerCase{-1, 0x2B, false},
                                           TriggerCase{-1, 0x2A00, false}, TriggerCase{-1, 0x2028, false}));

TEST_F(CodecTest, HeaderPhaseMakesNoRecovery) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    Engine::decodeAnswers.push_back(fake::Failure(kErrorSequenceChange));

    EXPECT_EQ(0, Decode(0));

    EXPECT_EQ(std::vector<Kind>({Kind::kSetParams, Kind::kDecode}), Engine::Kinds());
    EXPECT_EQ(0x2A, Flags());
    EXPECT_EQ(3u, codec.OutputDesc()->bufferCount);
}

// Key 270: the units' own NAL units choose the header phase, not the tag.
struct AutoHeaderCase {
    const char* name;
    std::vector<uint8_t> unit;
    uint32_t frameTag;
    std::vector<Kind> kinds;
};
void PrintTo(const AutoHeaderCase& c, std::ostream* out) { *out << c.name; }

// NAL units of two-byte headers and a few payload bytes, 00 00 01 before each.
std::vector<uint8_t> Nals(std::initializer_list<uint32_t> types) {
    std::vector<uint8_t> bytes;
    for (uint32_t type : types) {
        const uint8_t nal[] = {0, 0, 1, static_cast<uint8_t>(type << 1), 1, 0xC4, 0x5A, 0x33};
        bytes.insert(bytes.end(), std::begin(nal), std::end(nal));
    }
    return bytes;
}

class AutoHeaderPhaseTest : public CodecTest, public ::testing::WithParamInterface<AutoHeaderCase> {};

TEST_P(AutoHeaderPhaseTest, ParameterSetsBeforeTheFirstSliceRunTheHeaderPhaseWhateverTheTag) {
    const AutoHeaderCase& c = GetParam();
    int32_t on = 1;
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_AUTO_HEADER_PHASE, &on, 0));
    unit = Nals({32, 33, 34});
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    unit = c.unit;
    Engine::decodeAnswers = {fake::WithPicture(fake::MakePicture(64, 32, 1))};
    if (c.kinds.size() == kHeaderAndFrame.size()) {
        fake::DecodeAnswer header;
        header.consumed = 8;
        Engine::decodeAnswers.push_front(header);
    }

    EXPECT_EQ(1, Decode(c.frameTag));

    EXPECT_EQ(c.kinds, Engine::Kinds());
    ASSERT_EQ(1u, Deliveries().size());
    EXPECT_EQ(c.frameTag, Deliveries()[0].frameTag);  // the host's value, 0 too
    EXPECT_EQ(0, Flags());
}

INSTANTIATE_TEST_SUITE_P(
    Units, AutoHeaderPhaseTest,
    ::testing::Values(AutoHeaderCase{"SpsPpsSliceTagged", Nals({33, 34, 1}), 5, kHeaderAndFrame},
                      AutoHeaderCase{"AudSeiVpsSliceTagged", Nals({35, 39, 32, 19}), 9, kHeaderAndFrame},
                      AutoHeaderCase{"SliceTagZero", Nals({1}), 0, kFrameOnly},
                      AutoHeaderCase{"PpsAfterTheFirstSliceTagZero", Nals({1, 34, 1}), 0, kFrameOnly},
                      AutoHeaderCase{"ParameterSetsWithoutSlice", Nals({32, 33, 34}), 3, kHeaderAndFrame}),
    CaseName);

// With key 270 no retry is possible: a size change that the header phase
// meets recovers in the same call, and the pictures still held come out
// before the reset without key 265 (the host had no turn to drain).
TEST_F(CodecTest, AutoHeaderPhaseRecoversFromASizeChangeInTheSameCall) {
    int32_t on = 1;
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_AUTO_HEADER_PHASE, &on, 0));
    unit = Nals({32, 33, 34, 19});
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    const fake::Picture held = fake::MakePicture(64, 32, 5);
    const fake::Picture fresh = fake::MakePicture(128, 64, 3);
    // The header phase and the frame decode fail, the drain gives one picture
    // and ends, then the recovery.
    Engine::decodeAnswers = {fake::Failure(kErrorSequenceChange), fake::Failure(kErrorSequenceChange),
                             fake::WithPicture(held), {}, {}, fake::WithPicture(fresh)};
    Engine::bufferInfoDefault = fake::SizesFor(128, 64);

    EXPECT_EQ(1, Decode(4));

    std::vector<Kind> kinds = {Kind::kSetParams, Kind::kDecode};
    kinds.insert(kinds.end(), kRecovery.begin(), kRecovery.end());
    kinds.insert(kinds.begin() + 4, {Kind::kFlush, Kind::kDecode, Kind::kDecode});
    EXPECT_EQ(kinds, Engine::Kinds());
    ExpectSetParams(Engine::requests[0], kDecodeModeHeaderOnly);
    ExpectSetParams(Engine::requests[2], kDecodeModeFull);
    EXPECT_EQ(unit.size(), Engine::requests[3].byteCount);
    ASSERT_EQ(2u, Deliveries().size());
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(4u, Deliveries()[i].frameTag) << i;
    EXPECT_TRUE(test::HoldsPlanes(Deliveries()[0].bytes.data(), held));
    EXPECT_TRUE(test::HoldsPlanes(Deliveries()[1].bytes.data(), fresh));
    EXPECT_EQ(0x2A, Flags());
}

TEST_F(CodecTest, AutoHeaderPhaseTakesEffectAtTheNextOpen) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    unit = Nals({33, 34, 1});
    int32_t on = 1;
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_AUTO_HEADER_PHASE, &on, 0));
    EXPECT_EQ(1, Decode(2));
    EXPECT_EQ(kFrameOnly, Engine::Kinds());  // still the tag's rule
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(1, Decode(2));
    EXPECT_EQ(kHeaderAndFrame, Engine::Kinds());
    int32_t off = 0;
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_AUTO_HEADER_PHASE, &off, 0));
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(1, Decode(2));
    EXPECT_EQ(kFrameOnly, Engine::Kinds());
}

// A request that fails where Decode must stop at once.
struct FailingStepCase {
    const char* name;
    uint32_t frameTag;
    bool sizeChange;  // the frame decode reports 0x2A first
    Kind failing;
    int occurrence;  // which request of that kind fails (0 = first)
    std::vector<Kind> kinds;
};
void PrintTo(const FailingStepCase& c, std::ostream* out) {
    *out << c.name;
}

class FailingStepTest : public CodecTest, public ::testing::WithParamInterface<FailingStepCase> {};

TEST_P(FailingStepTest, EndsDecodeWithZeroAndItsCode) {
    const FailingStepCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    const uint32_t code = 0x2031;
    const fake::Answer failure{-1, code};
    // Every decode that gets far enough hands out a picture, which must not
    // be delivered; the header-only decode of a tag-0 unit does not.
    std::vector<fake::DecodeAnswer> decodes(4, fake::WithPicture(fake::MakePicture(64, 32, 1)));
    if (c.sizeChange) decodes[0] = fake::Failure(kErrorSequenceChange);
    if (c.frameTag == 0) decodes[0] = {};
    switch (c.failing) {
        case Kind::kSetParams:
            for (int i = 0; i < c.occurrence; ++i) Engine::setParamsAnswers.push_back({});
            Engine::setParamsAnswers.push_back(failure);
            break;
        case Kind::kDecode: decodes[static_cast<size_t>(c.occurrence)] = fake::Failure(code); break;
        case Kind::kBufferInfo: {
            fake::BufferInfoAnswer info = fake::SizesFor(64, 32);
            info.status = -1;
            info.error = code;
            Engine::bufferInfoAnswers.push_back(info);
            break;
        }
        case Kind::kReset: Engine::resetAnswers.push_back(failure); break;
        default: FAIL() << "no such step";
    }
    Engine::decodeAnswers.assign(decodes.begin(), decodes.end());

    EXPECT_EQ(0, Decode(c.frameTag));

    EXPECT_EQ(c.kinds, Engine::Kinds());
    EXPECT_NE(0, Flags() & static_cast<int32_t>(code));
    EXPECT_THAT(Deliveries(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailingStepTest,
    ::testing::Values(
        FailingStepCase{"HeaderSetParams", 0, false, Kind::kSetParams, 0, {Kind::kSetParams}},
        FailingStepCase{"HeaderDecode", 0, false, Kind::kDecode, 0, {Kind::kSetParams, Kind::kDecode}},
        FailingStepCase{"HeaderBufferInfo",
                        0,
                        false,
                        Kind::kBufferInfo,
                        0,
                        {Kind::kSetParams, Kind::kDecode, Kind::kBufferInfo}},
        FailingStepCase{"FrameSetParamsAfterHeader",
                        0,
                        false,
                        Kind::kSetParams,
                        1,
                        {Kind::kSetParams, Kind::kDecode, Kind::kBufferInfo, Kind::kSetParams}},
        FailingStepCase{"FrameSetParams", 5, false, Kind::kSetParams, 0, {Kind::kSetParams}},
        FailingStepCase{
            "RecoveryReset", 5, true, Kind::kReset, 0, {Kind::kSetParams, Kind::kDecode, Kind::kReset}},
        FailingStepCase{"RecoveryFirstDecode",
                        5,
                        true,
                        Kind::kDecode,
                        1,
                        {Kind::kSetParams, Kind::kDecode, Kind::kReset, Kind::kDecode}},
        FailingStepCase{"RecoveryBufferInfo",
                        5,
                        true,
                        Kind::kBufferInfo,
                        0,
                        {Kind::kSetParams, Kind::kDecode, Kind::kReset, Kind::kDecode, Kind::kBufferInfo}},
        FailingStepCase{"RecoverySecondDecode",
                        5,
                        true,
                        Kind::kDecode,
                        2,
                        {Kind::kSetParams, Kind::kDecode, Kind::kReset, Kind::kDecode, Kind::kBufferInfo,
                         Kind::kDecode}}),
    test::CaseName);

TEST_F(CodecTest, RecoveryRefusesSizesBeyondThePlaneBlock) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    Engine::decodeAnswers = {
        fake::Failure(kErrorSequenceChange), {}, fake::WithPicture(fake::MakePicture(64, 32, 1))};
    Engine::bufferInfoDefault = fake::SizesFor(2562, 1600);

    EXPECT_EQ(0, Decode(1));

    EXPECT_EQ(
        std::vector<Kind>({Kind::kSetParams, Kind::kDecode, Kind::kReset, Kind::kDecode, Kind::kBufferInfo}),
        Engine::Kinds());
    EXPECT_EQ(0x2A | 0x2C, Flags());
    EXPECT_EQ(0u, codec.OutputDesc()->bufferCount);
    EXPECT_THAT(Deliveries(), IsEmpty());
}

// --- Result rules -----------------------------------------------------------

struct ResultCase {
    int32_t status;
    uint32_t error;
    bool picture;
    int32_t result;
};
void PrintTo(const ResultCase& c, std::ostream* out) {
    *out << "status " << c.status << " code 0x" << std::hex << c.error
         << (c.picture ? " with picture" : " no picture");
}

class ResultRuleTest : public CodecTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ResultRuleTest, FatalBitWithoutPictureGivesZero) {
    const ResultCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    fake::DecodeAnswer answer;
    if (c.picture) answer = fake::WithPicture(fake::MakePicture(64, 32, 2));
    answer.status = c.status;
    answer.error = c.error;
    Engine::decodeAnswers.push_back(answer);

    EXPECT_EQ(c.result, Decode(8));

    EXPECT_EQ(static_cast<int32_t>(c.error), Flags());
    EXPECT_EQ(c.picture ? 1u : 0u, Deliveries().size());
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ResultRuleTest,
    ::testing::Values(ResultCase{0, 0, false, 1}, ResultCase{-1, kErrorShortData, false, 1},
                      ResultCase{-1, kErrorNoBufferCount, false, 1},
                      ResultCase{-1, kErrorDamagedStream, false, 1},
                      ResultCase{0, kErrorBuffersTooSmall, false, 1}, ResultCase{-1, 0x4031, false, 0},
                      ResultCase{-1, kErrorEngineNoMemory, false, 0}, ResultCase{0, 0x4000, false, 0},
                      ResultCase{-1, kErrorEngineNoMemory, true, 1},
                      ResultCase{-1, kErrorDamagedStream, true, 1}));

}  // namespace
}  // namespace test
}  // namespace h265dec
