// Byte-stream input (key 271) against the fake engine: what reaches the
// engine for pieces of a stream, the bound on a unit, memory short for the
// buffer and the codes of calls without a piece.
#include "codec_test_support.h"
#include "stream_builder.h"

namespace h265dec {
namespace test {
namespace {

const Bytes kFirst = Cat({Sc4(), NonVcl(kVps), Sc4(), NonVcl(kSps), Sc4(), NonVcl(kPps), Sc3(),
                          Slice(kIdrWRadl, true, Bytes(300, 0x5A))});
const Bytes kSecond = Cat({Sc3(), Slice(kTrailR, true, Bytes(200, 0x6B))});
const Bytes kThird = Cat({Sc3(), Slice(kTrailR, true)});
const Bytes kStream = Cat({kFirst, kSecond, kThird});

class ByteStreamTest : public CodecTest {
protected:
    void OpenByteStream() {
        int32_t on = 1;
        ASSERT_EQ(1, codec.Control(H265DEC_KEY_BYTE_STREAM, &on, 0));
        Engine::bufferInfoDefault = fake::SizesFor(64, 32);
        ASSERT_NO_FATAL_FAILURE(Open());
    }
    int32_t DecodePiece(const uint8_t* data, size_t size, uint32_t tag) {
        return codec.Decode(data, static_cast<int32_t>(size), tag, 0);
    }
    int32_t Drain(int32_t tag) {
        EXPECT_EQ(1, codec.Control(H265DEC_KEY_DRAIN, &tag, 0));
        return tag;
    }
    // The frame decodes the engine saw: the whole unit each, as the unit's
    // first NAL units are not taken by the fake's header phase.
    static std::vector<fake::Request> FrameDecodes() {
        std::vector<fake::Request> frames;
        bool full = true;
        for (const fake::Request& r : Engine::requests) {
            if (r.kind == Kind::kSetParams) full = r.decodeMode == kDecodeModeFull;
            if (r.kind == Kind::kDecode && full && r.data != nullptr) frames.push_back(r);
        }
        return frames;
    }
    static std::vector<uint32_t> Tags() {
        std::vector<uint32_t> tags;
        for (const Delivery& d : Deliveries()) tags.push_back(d.frameTag);
        return tags;
    }
};

// One piece: the units it completes reach the engine where they lie in it,
// the first (with parameter sets) through the header phase whatever its
// tag; the last waits for the drain, which takes it from the buffer.
TEST_F(ByteStreamTest, UnitsWithinThePieceReachTheEngineWhereTheyLie) {
    ASSERT_NO_FATAL_FAILURE(OpenByteStream());
    Engine::decodeAnswers = {fake::DecodeAnswer{}, fake::WithPicture(fake::MakePicture(64, 32, 1)),
                             fake::WithPicture(fake::MakePicture(64, 32, 2))};

    EXPECT_EQ(1, DecodePiece(kStream.data(), kStream.size(), 7));

    EXPECT_EQ(std::vector<Kind>({Kind::kSetParams, Kind::kDecode, Kind::kBufferInfo, Kind::kSetParams,
                                 Kind::kDecode, Kind::kSetParams, Kind::kDecode}),
              Engine::Kinds());
    std::vector<fake::Request> frames = FrameDecodes();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(kStream.data(), frames[0].data);
    EXPECT_EQ(kFirst.size(), frames[0].byteCount);
    EXPECT_EQ(kStream.data() + kFirst.size(), frames[1].data);
    EXPECT_EQ(kSecond.size(), frames[1].byteCount);
    EXPECT_EQ(std::vector<uint32_t>({7, 7}), Tags());

    Engine::requests.clear();
    Engine::decodeAnswers = {fake::WithPicture(fake::MakePicture(64, 32, 3))};
    EXPECT_EQ(1, Drain(9));  // the last unit's picture, nothing held by the fake
    frames = FrameDecodes();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(kThird, frames[0].bytes);
    EXPECT_EQ(std::vector<uint32_t>({7, 7, 7}), Tags());
    EXPECT_EQ(0, Flags());
}

// Pieces of 5 bytes: each unit reaches the engine whole, with the tag of
// the piece that held its first byte.
TEST_F(ByteStreamTest, UnitAcrossPiecesReachesTheEngineWholeWithTheTagOfItsFirstByte) {
    ASSERT_NO_FATAL_FAILURE(OpenByteStream());
    for (int i = 0; i < 3; ++i) Engine::decodeAnswers.push_back(fake::WithPicture(fake::MakePicture(64, 32, 1)));
    Engine::decodeAnswers.push_front(fake::DecodeAnswer{});  // the header phase
    for (size_t at = 0; at < kStream.size(); at += 5) {
        EXPECT_EQ(1, DecodePiece(kStream.data() + at, std::min<size_t>(5, kStream.size() - at),
                                 static_cast<uint32_t>(at / 5)));
    }
    Drain(1000);

    const std::vector<fake::Request> frames = FrameDecodes();
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ(kFirst, frames[0].bytes);
    EXPECT_EQ(kSecond, frames[1].bytes);
    EXPECT_EQ(kThird, frames[2].bytes);
    EXPECT_EQ(std::vector<uint32_t>({0, static_cast<uint32_t>(kFirst.size() / 5),
                                     static_cast<uint32_t>((kFirst.size() + kSecond.size()) / 5)}),
              Tags());
    EXPECT_EQ(0, Flags());
}

// A unit holds up to what a picture of the capacity can need; a longer one
// is refused with 0x2C, whole or in pieces, and never reaches the engine;
// the next unit does.
struct BoundCase {
    const char* name;
    size_t overBound;  // bytes beyond MaxHeldUnitBytes
    size_t piece;      // 0: the stream in one piece
};
void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

class ByteStreamBoundTest : public ByteStreamTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(ByteStreamBoundTest, UnitLongerThanTheBoundIsRefused) {
    const BoundCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenByteStream());
    const auto bound = static_cast<size_t>(MaxHeldUnitBytes(kDefaultCapacity));
    const size_t length = bound + c.overBound;
    Bytes stream = Cat({Sc3(), Slice(kTrailR, true, Bytes(length - 6, 0x5A)), kThird});
    const size_t piece = c.piece != 0 ? c.piece : stream.size();
    int32_t result = 1;
    for (size_t at = 0; at < stream.size(); at += piece) {
        result &= DecodePiece(stream.data() + at, std::min(piece, stream.size() - at), 1);
    }
    Drain(2);

    const std::vector<fake::Request> frames = FrameDecodes();
    const bool refused = c.overBound > 0;
    ASSERT_EQ(refused ? 1u : 2u, frames.size());
    if (!refused) {
        EXPECT_EQ(length, frames[0].byteCount);
    }
    EXPECT_EQ(kThird, frames.back().bytes);
    EXPECT_EQ(refused ? 0 : 1, result);
    EXPECT_EQ(refused ? H265DEC_ERROR_PICTURE_TOO_LARGE : 0, Flags());
}

INSTANTIATE_TEST_SUITE_P(Lengths, ByteStreamBoundTest,
                         ::testing::Values(BoundCase{"AtTheBoundInPieces", 0, 1 << 20},
                                           BoundCase{"AtTheBoundInOnePiece", 0, 0},
                                           BoundCase{"AboveInPieces", 1, 1 << 20},
                                           BoundCase{"AboveInOnePiece", 1, 0}),
                         CaseName);

// The buffer cannot be had for the first unit's bytes: that unit is lost
// with 0x2B, the units after it decode.
TEST_F(ByteStreamTest, BufferThatCannotGrowLosesTheUnitAndNotTheStream) {
    ASSERT_NO_FATAL_FAILURE(OpenByteStream());
    ArmAllocationFailure(1);
    EXPECT_EQ(0, DecodePiece(kStream.data(), 100, 1));
    EXPECT_EQ(H265DEC_ERROR_NO_MEMORY, Key(H265DEC_KEY_CALL_ERRORS));
    EXPECT_EQ(1, DecodePiece(kStream.data() + 100, kStream.size() - 100, 2));
    Drain(3);

    const std::vector<fake::Request> frames = FrameDecodes();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(kSecond, frames[0].bytes);
    EXPECT_EQ(kThird, frames[1].bytes);
}

// A call without a piece: result and code, nothing reaches the engine.
struct NoPieceCase {
    const char* name;
    bool nullData;
    int32_t size;
    int32_t result;
    int32_t code;
};
void PrintTo(const NoPieceCase& c, std::ostream* out) { *out << c.name; }

class ByteStreamNoPieceTest : public ByteStreamTest, public ::testing::WithParamInterface<NoPieceCase> {};

TEST_P(ByteStreamNoPieceTest, GivesItsResultAndCode) {
    const NoPieceCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenByteStream());
    EXPECT_EQ(c.result, codec.Decode(c.nullData ? nullptr : kStream.data(), c.size, 1, 0));
    EXPECT_EQ(c.code, Key(H265DEC_KEY_CALL_ERRORS));
    EXPECT_THAT(Engine::requests, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Calls, ByteStreamNoPieceTest,
                         ::testing::Values(NoPieceCase{"NullData", true, 10, 0, H265DEC_ERROR_NULL_DATA},
                                           NoPieceCase{"NegativeSize", false, -1, 0, H265DEC_ERROR_SHORT_DATA},
                                           NoPieceCase{"EmptyPiece", false, 0, 1, 0}),
                         CaseName);

TEST_F(ByteStreamTest, TakesEffectAtTheNextOpen) {
    ASSERT_NO_FATAL_FAILURE(Open());
    int32_t on = 1;
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_BYTE_STREAM, &on, 0));
    EXPECT_EQ(1, DecodePiece(kSecond.data(), kSecond.size(), 1));
    EXPECT_EQ(1u, FrameDecodes().size());  // one unit per call still
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(1, DecodePiece(kSecond.data(), kSecond.size(), 1));
    EXPECT_TRUE(FrameDecodes().empty());  // its end is not seen yet
}

}  // namespace
}  // namespace test
}  // namespace h265dec
