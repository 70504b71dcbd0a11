// Open, Close, destruction and the error-flag word, against the fake engine.
#include "codec_test_support.h"
#include "common/block_placement.h"

namespace h265dec {
namespace test {
namespace {

// Closed and holding nothing.
void ExpectClosedAndEmpty(const H265Dec& codec) {
    EXPECT_FALSE(codec.IsOpen());
    EXPECT_EQ(nullptr, codec.Engine());
    EXPECT_EQ(nullptr, codec.FrameBuffer());
    EXPECT_EQ(nullptr, codec.OutputDesc());
}

TEST_F(CodecTest, OpenCreatesAnInstanceWithTheAlignedAllocatorAndFillsItsHandle) {
    ASSERT_EQ(1, codec.Open(Settings(1)));

    ASSERT_THAT(Engine::Kinds(), ElementsAre(Kind::kCreate, Kind::kStartDecoder));
    EXPECT_EQ(codec.Engine(), Engine::requests[1].handle);
    const fake::Request& create = Engine::requests[0];
    EXPECT_EQ(nullptr, create.handle);
    EXPECT_EQ(kOutputFormatPlanar420, create.outputFormat);
    EXPECT_EQ(0u, create.sharedDisplayBuffers);
    EXPECT_EQ(&AlignedAllocate, create.allocate);
    EXPECT_EQ(&AlignedFree, create.free);
    EXPECT_EQ(nullptr, create.allocatorContext);

    ASSERT_EQ(1u, Engine::handles.size());
    EXPECT_EQ(Engine::handles[0], codec.Engine());
    EXPECT_EQ(sizeof(EngineHandle), codec.Engine()->recordSize);
    EXPECT_EQ(&Engine::Command, codec.Engine()->commandEntry);  // the entry it was given
    EXPECT_TRUE(codec.IsOpen());
    EXPECT_NE(nullptr, codec.FrameBuffer());
    ASSERT_NE(nullptr, codec.OutputDesc());
    // The descriptor starts zeroed: no plane block until a header phase.
    const OutputBufferDesc& desc = *codec.OutputDesc();
    EXPECT_EQ(0u, desc.bufferCount);
    for (uint32_t i = 0; i < kMaxOutputBuffers; ++i) {
        EXPECT_EQ(nullptr, desc.buffers[i]) << i;
        EXPECT_EQ(0u, desc.bufferSizes[i]) << i;
    }
    EXPECT_EQ(0, Flags());
}

struct CoreCase {
    int32_t coreCount;
    bool sent;
};
void PrintTo(const CoreCase& c, std::ostream* out) {
    *out << "cores " << c.coreCount;
}

class OpenCoreCountTest : public CodecTest, public ::testing::WithParamInterface<CoreCase> {};

TEST_P(OpenCoreCountTest, SetsCoresOnlyAboveOne) {
    const CoreCase& c = GetParam();
    ASSERT_EQ(1, codec.Open(Settings(c.coreCount)));
    EXPECT_TRUE(codec.IsOpen());
    EXPECT_EQ(0, Flags());
    if (!c.sent) {
        EXPECT_THAT(Engine::Kinds(), ElementsAre(Kind::kCreate, Kind::kStartDecoder));
        return;
    }
    // The decoder starts with the count.
    ASSERT_THAT(Engine::Kinds(), ElementsAre(Kind::kCreate, Kind::kSetCores, Kind::kStartDecoder));
    EXPECT_EQ(static_cast<uint32_t>(c.coreCount), Engine::requests[1].coreCount);
    EXPECT_EQ(codec.Engine(), Engine::requests[1].handle);
}

INSTANTIATE_TEST_SUITE_P(CoreCounts, OpenCoreCountTest,
                         ::testing::Values(CoreCase{0, false}, CoreCase{1, false}, CoreCase{-5, false},
                                           CoreCase{2, true}, CoreCase{8, true}));

struct RefusedCoresCase {
    fake::Answer deleteAnswer;
    int32_t flagsAfter;
};
void PrintTo(const RefusedCoresCase& c, std::ostream* out) {
    *out << "delete answers " << c.deleteAnswer.status << "/0x" << std::hex << c.deleteAnswer.error;
}

class RefusedCoreCountTest : public CodecTest, public ::testing::WithParamInterface<RefusedCoresCase> {};

TEST_P(RefusedCoreCountTest, UndoesTheOpenAndRecordsOnlyTheDeletesCode) {
    Engine::setCoresAnswers.push_back({-1, kErrorClassEngine});
    Engine::deleteAnswers.push_back(GetParam().deleteAnswer);

    EXPECT_EQ(0, codec.Open(Settings(9)));

    ASSERT_THAT(Engine::Kinds(), ElementsAre(Kind::kCreate, Kind::kSetCores, Kind::kDelete));
    EXPECT_EQ(9u, Engine::requests[1].coreCount);
    EXPECT_EQ(Engine::handles[0], Engine::requests[2].handle);
    ExpectClosedAndEmpty(codec);
    EXPECT_EQ(GetParam().flagsAfter, Flags());
    // The frame buffer comes after the cores: only the descriptor was obtained.
    EXPECT_EQ(1, ArmAllocationFailure(0));

    EXPECT_EQ(1, codec.Open(Settings(4)));
    EXPECT_TRUE(codec.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(DeleteOutcomes, RefusedCoreCountTest,
                         ::testing::Values(RefusedCoresCase{{0, 0}, 0},
                                           RefusedCoresCase{{-1, kErrorNoInstance}, 0x2017}));

struct RefusedStartCase {
    const char* name;
    int32_t coreCount;
    fake::Answer deleteAnswer;
    std::vector<Kind> kinds;
    int32_t flagsAfter;
};
void PrintTo(const RefusedStartCase& c, std::ostream* out) {
    *out << c.name;
}

class RefusedStartTest : public CodecTest, public ::testing::WithParamInterface<RefusedStartCase> {};

// A decoder that cannot be made (no memory for it or its threads) fails
// Open with its code, after every setting and before the frame buffer.
TEST_P(RefusedStartTest, UndoesTheOpenAndRecordsTheStartsCode) {
    const RefusedStartCase& c = GetParam();
    Engine::startDecoderAnswers.push_back({-1, kErrorEngineNoMemory});
    Engine::deleteAnswers.push_back(c.deleteAnswer);

    EXPECT_EQ(0, codec.Open(Settings(c.coreCount)));

    EXPECT_EQ(c.kinds, Engine::Kinds());
    EXPECT_EQ(Engine::handles[0], Engine::LastOfKind(Kind::kStartDecoder).handle);
    EXPECT_EQ(Engine::handles[0], Engine::LastOfKind(Kind::kDelete).handle);
    ExpectClosedAndEmpty(codec);
    EXPECT_EQ(c.flagsAfter, Flags());
    EXPECT_EQ(c.flagsAfter, Key(H265DEC_KEY_CALL_ERRORS));
    EXPECT_EQ(1, ArmAllocationFailure(0));  // the descriptor alone

    EXPECT_EQ(1, codec.Open(Settings(c.coreCount)));
    EXPECT_TRUE(codec.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Starts, RefusedStartTest,
    ::testing::Values(
        RefusedStartCase{"OneCore", 1, {0, 0}, {Kind::kCreate, Kind::kStartDecoder, Kind::kDelete}, 0x402B},
        RefusedStartCase{
            "FourCores", 4, {0, 0}, {Kind::kCreate, Kind::kSetCores, Kind::kStartDecoder, Kind::kDelete}, 0x402B},
        RefusedStartCase{"DeleteRefused",
                         1,
                         {-1, kErrorNoInstance},
                         {Kind::kCreate, Kind::kStartDecoder, Kind::kDelete},
                         0x402B | 0x2017}),
    test::CaseName);

TEST_F(CodecTest, RefusedCreateLeavesItsCodeAndReleasesTheDescriptor) {
    Engine::createAnswers.push_back({-1, kErrorEngineNoMemory});

    EXPECT_EQ(0, codec.Open(Settings(4)));

    EXPECT_THAT(Engine::Kinds(), ElementsAre(Kind::kCreate));
    ExpectClosedAndEmpty(codec);
    EXPECT_EQ(0x402B, Flags());
    EXPECT_EQ(1, codec.Open(Settings(1)));
}

struct AllocationCase {
    const char* name;
    int64_t failingAllocation;
    int32_t coreCount;
    std::vector<Kind> kinds;
};
void PrintTo(const AllocationCase& c, std::ostream* out) {
    *out << c.name;
}

class OpenAllocationFailureTest : public CodecTest, public ::testing::WithParamInterface<AllocationCase> {};

TEST_P(OpenAllocationFailureTest, RecordsNoMemoryAndHoldsNothing) {
    const AllocationCase& c = GetParam();
    ArmAllocationFailure(c.failingAllocation);

    EXPECT_EQ(0, codec.Open(Settings(c.coreCount)));

    EXPECT_EQ(c.kinds, Engine::Kinds());
    if (!Engine::OfKind(Kind::kDelete).empty()) {
        EXPECT_EQ(Engine::handles[0], Engine::LastOfKind(Kind::kDelete).handle);
    }
    ExpectClosedAndEmpty(codec);
    EXPECT_EQ(0x2B, Flags());

    ArmAllocationFailure(0);
    EXPECT_EQ(1, codec.Open(Settings(c.coreCount)));
}

INSTANTIATE_TEST_SUITE_P(
    Allocations, OpenAllocationFailureTest,
    ::testing::Values(AllocationCase{"Descriptor", 1, 1, {}},
                      AllocationCase{"FrameBuffer", 2, 1, {Kind::kCreate, Kind::kStartDecoder, Kind::kDelete}},
                      AllocationCase{"FrameBufferAfterCores",
                                     2,
                                     4,
                                     {Kind::kCreate, Kind::kSetCores, Kind::kStartDecoder, Kind::kDelete}}),
    test::CaseName);

TEST_F(CodecTest, RefusedDeleteKeepsTheObjectOpenAndWhole) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    const EngineHandle* engine = codec.Engine();
    const uint8_t* frameBuffer = codec.FrameBuffer();
    const OutputBufferDesc* desc = codec.OutputDesc();
    const uint8_t* planeBlock = desc->buffers[0];
    Engine::deleteAnswers.push_back({-1, kErrorBadHandleSize});

    EXPECT_EQ(0, codec.Close());

    EXPECT_THAT(Engine::Kinds(), ElementsAre(Kind::kDelete));
    EXPECT_EQ(0x2016, Flags());
    EXPECT_TRUE(codec.IsOpen());
    EXPECT_EQ(engine, codec.Engine());
    EXPECT_EQ(frameBuffer, codec.FrameBuffer());
    ASSERT_EQ(desc, codec.OutputDesc());
    EXPECT_EQ(planeBlock, desc->buffers[0]);
    EXPECT_EQ(3u, desc->bufferCount);

    // Still usable: the fake flags any request on a deleted handle.
    EXPECT_EQ(1, Decode(3));
    EXPECT_EQ(engine, Engine::LastOfKind(Kind::kDecode).handle);
    EXPECT_EQ(planeBlock, Engine::LastOfKind(Kind::kDecode).output.buffers[0]);

    EXPECT_EQ(1, codec.Close());
    ExpectClosedAndEmpty(codec);
}

// Open on an open object whose engine refuses to go: that engine is
// abandoned, what the object held is released, and the object is open on a
// new engine or, when none can be made, closed and holding nothing.
class OpenAfterRefusedCloseTest : public CodecTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OpenAfterRefusedCloseTest, NeverKeepsTheOldState) {
    const bool createFails = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    Engine::deleteAnswers.push_back({-1, kErrorBadHandleSize});
    if (createFails) Engine::createAnswers.push_back({-1, kErrorEngineNoMemory});

    EXPECT_EQ(createFails ? 0 : 1, codec.Open(Settings(1)));

    if (createFails) {
        EXPECT_THAT(Engine::Kinds(), ElementsAre(Kind::kDelete, Kind::kCreate));
        ExpectClosedAndEmpty(codec);
        EXPECT_EQ(0x2016 | 0x402B, Key(H265DEC_KEY_CALL_ERRORS));
        // Every path that used the old state meets a closed object.
        Engine::requests.clear();
        EXPECT_EQ(0, codec.Close());
        int32_t tag = 1;
        EXPECT_EQ(0, codec.Control(H265DEC_KEY_DRAIN, &tag, 0));
        EXPECT_EQ(0, Decode(0));
        ASSERT_THAT(Engine::Kinds(), ElementsAre(Kind::kSetParams));
        EXPECT_EQ(nullptr, Engine::requests[0].handle);
    } else {
        EXPECT_THAT(Engine::Kinds(), ElementsAre(Kind::kDelete, Kind::kCreate, Kind::kStartDecoder));
        EXPECT_TRUE(codec.IsOpen());
        EXPECT_EQ(Engine::handles[1], codec.Engine());
        EXPECT_EQ(nullptr, codec.OutputDesc()->buffers[0]);
        ASSERT_EQ(1, Decode(0));
        EXPECT_EQ(Engine::handles[1], Engine::LastOfKind(Kind::kDecode).handle);
        EXPECT_EQ(1, codec.Close());
    }
    ExpectClosedAndEmpty(codec);
}

INSTANTIATE_TEST_SUITE_P(NewEngine, OpenAfterRefusedCloseTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? std::string("CannotBeMade") : std::string("IsMade");
                         });

// Key 268 reaches the engine at the next Open only, as one request after the
// create; a host that never sets it sends none.
TEST_F(CodecTest, HashCheckKeyIsSentAtTheNextOpenAndItsRefusalUndoesTheOpen) {
    int32_t on = 1;
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_HASH_CHECK, &on, 0));
    EXPECT_THAT(Engine::requests, IsEmpty());
    ASSERT_EQ(1, codec.Open(Settings(2)));
    EXPECT_THAT(Engine::Kinds(),
                ElementsAre(Kind::kCreate, Kind::kSetHashCheck, Kind::kSetCores, Kind::kStartDecoder));

    Engine::requests.clear();
    Engine::setHashCheckAnswers.push_back({-1, kErrorBadCommand});
    EXPECT_EQ(0, codec.Open(Settings(1)));
    EXPECT_THAT(Engine::Kinds(), ElementsAre(Kind::kDelete, Kind::kCreate, Kind::kSetHashCheck, Kind::kDelete));
    ExpectClosedAndEmpty(codec);
    EXPECT_EQ(0x2033, Key(H265DEC_KEY_CALL_ERRORS));

    int32_t off = 0;
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_HASH_CHECK, &off, 0));
    Engine::requests.clear();
    ASSERT_EQ(1, codec.Open(Settings(1)));
    EXPECT_THAT(Engine::Kinds(), ElementsAre(Kind::kCreate, Kind::kStartDecoder));
}

TEST_F(CodecTest, OpenWhileOpenClosesTheFirstOpenState) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));

    EXPECT_EQ(1, codec.Open(Settings(1)));

    ASSERT_THAT(Engine::Kinds(), ElementsAre(Kind::kDelete, Kind::kCreate, Kind::kStartDecoder));
    ASSERT_EQ(2u, Engine::handles.size());
    EXPECT_EQ(Engine::handles[0], Engine::requests[0].handle);
    EXPECT_EQ(Engine::handles[1], codec.Engine());
    // A fresh descriptor and frame buffer, and no plane block yet.
    EXPECT_EQ(2, ArmAllocationFailure(0));
    EXPECT_EQ(nullptr, codec.OutputDesc()->buffers[0]);
    EXPECT_EQ(0u, codec.OutputDesc()->bufferCount);
    EXPECT_EQ(0, Flags());
}

TEST_F(CodecTest, CloseOfAClosedObjectDoesNothing) {
    EXPECT_EQ(0, codec.Close());
    EXPECT_THAT(Engine::requests, IsEmpty());

    ASSERT_EQ(1, codec.Open(Settings(1)));
    EXPECT_EQ(1, codec.Close());
    EXPECT_EQ(0, codec.Close());
    EXPECT_THAT(Engine::Kinds(), ElementsAre(Kind::kCreate, Kind::kStartDecoder, Kind::kDelete));
    EXPECT_EQ(0, Flags());
    ExpectClosedAndEmpty(codec);
}

TEST_F(CodecTest, CloseDeletesTheInstanceItCreated) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    EXPECT_EQ(1, codec.Close());
    ASSERT_THAT(Engine::Kinds(), ElementsAre(Kind::kDelete));
    EXPECT_EQ(Engine::handles[0], Engine::requests[0].handle);
    ExpectClosedAndEmpty(codec);
}

TEST_F(CodecTest, DestroyingAnOpenObjectDeletesItsInstance) {
    {
        H265Dec local(&Engine::Command);
        ASSERT_EQ(1, local.Open(Settings(1)));
        ASSERT_EQ(1, local.Decode(unit.data(), static_cast<int32_t>(unit.size()), 0, 0));
        Engine::requests.clear();
    }
    ASSERT_THAT(Engine::Kinds(), ElementsAre(Kind::kDelete));
    EXPECT_EQ(Engine::handles[0], Engine::requests[0].handle);
}

TEST_F(CodecTest, DecodeWhenNotOpenIsRefusedForTheNullHandle) {
    EXPECT_EQ(0, Decode(0));
    ASSERT_EQ(1u, Engine::requests.size());
    EXPECT_EQ(nullptr, Engine::requests[0].handle);
    EXPECT_EQ(0x2015, Flags());

    ASSERT_EQ(1, codec.Open(Settings(1)));
    ASSERT_EQ(1, codec.Close());
    Engine::requests.clear();
    EXPECT_EQ(0, Decode(5));
    ASSERT_EQ(1u, Engine::requests.size());
    EXPECT_EQ(nullptr, Engine::requests[0].handle);
    EXPECT_EQ(0x2015, Flags());
    EXPECT_THAT(test::Deliveries(), IsEmpty());
}

TEST(CodecOnEngine, DecodeWhenNotOpenIsRefusedForTheNullHandle) {
    H265Dec codec;
    std::vector<uint8_t> unit(64, 0);
    int32_t flags = -1;

    EXPECT_EQ(0, codec.Decode(unit.data(), 64, 0, 0));
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_ERROR_FLAGS, &flags, 0));
    EXPECT_EQ(0x2015, flags);

    ASSERT_EQ(1, codec.Open(Settings(2)));
    ASSERT_EQ(1, codec.Close());
    EXPECT_EQ(0, codec.Decode(unit.data(), 64, 9, 0));
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_ERROR_FLAGS, &flags, 0));
    EXPECT_EQ(0x2015, flags);
}

TEST_F(CodecTest, ErrorFlagsOnlyGather) {
    ArmAllocationFailure(1);
    ASSERT_EQ(0, codec.Open(Settings(1)));
    EXPECT_EQ(0x2B, Flags());
    EXPECT_EQ(0, Decode(0));
    EXPECT_EQ(0x203F, Flags());
    EXPECT_EQ(0x203F, Flags());  // reading does not clear

    // Later successes, and a new open state, keep them.
    ASSERT_EQ(1, codec.Open(Settings(1)));
    EXPECT_EQ(1, Decode(0));
    EXPECT_EQ(1, codec.Close());
    EXPECT_EQ(0x203F, Flags());
}

TEST_F(CodecTest, PlaneBlockAndFrameBufferLieAtTheirPageOffsets) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    const auto pageOffset = [](const void* p) { return reinterpret_cast<uintptr_t>(p) % kPageSize; };
    EXPECT_EQ(kFrameBufferPageOffset, pageOffset(codec.FrameBuffer()));
    EXPECT_EQ(kPlaneBlockPageOffset, pageOffset(codec.OutputDesc()->buffers[0]));
}

}  // namespace
}  // namespace test
}  // namespace h265dec
