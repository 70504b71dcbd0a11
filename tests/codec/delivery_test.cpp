// Delivery: the callback's arguments, the packed copy, the plane header and
// the drain key, against the fake engine.
#include <cmath>

#include "codec_test_support.h"

namespace h265dec {
namespace test {
namespace {

uint32_t Word(const std::vector<uint8_t>& bytes, size_t index) {
    uint32_t word;
    std::memcpy(&word, bytes.data() + 4 * index, 4);
    return word;
}

class FrameTagTest : public CodecTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(FrameTagTest, CallbackGetsUserDataBufferSizeTagAndZeroFloat) {
    const uint32_t tag = GetParam();
    // With tag 0 the header phase of this very call lays the block out.
    if (tag == 0) {
        ASSERT_NO_FATAL_FAILURE(Open());
        Engine::bufferInfoDefault = fake::SizesFor(64, 32);
        Engine::decodeAnswers.push_back({});
    } else {
        ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    }
    Engine::decodeAnswers.push_back(fake::WithPicture(fake::MakePicture(64, 32, 5)));

    EXPECT_EQ(1, Decode(tag));

    ASSERT_EQ(1u, Deliveries().size());
    const test::Delivery& d = Deliveries()[0];
    EXPECT_EQ(&userToken, d.userData);
    EXPECT_EQ(codec.FrameBuffer(), d.frameBuffer);
    EXPECT_EQ(64 * 32 * 3 / 2, d.frameSize);
    EXPECT_EQ(tag, d.frameTag);
    EXPECT_EQ(0.0f, d.reserved);
    EXPECT_FALSE(std::signbit(d.reserved));
    EXPECT_TRUE(HoldsPlanes(d.bytes.data(), fake::MakePicture(64, 32, 5)));
}

INSTANTIATE_TEST_SUITE_P(Tags, FrameTagTest, ::testing::Values(0u, 7u, 0x80000000u, 0xFFFFFFFFu));

struct CopyCase {
    const char* name;
    fake::Picture picture;
};
void PrintTo(const CopyCase& c, std::ostream* out) {
    *out << c.name;
}

fake::Picture Geometry(uint32_t yw, uint32_t yh, uint32_t ys, uint32_t uw, uint32_t uh, uint32_t us,
                       uint32_t vw, uint32_t vh, uint32_t vs) {
    fake::Picture p;
    p.yWidth = yw, p.yHeight = yh, p.yStride = ys;
    p.uWidth = uw, p.uHeight = uh, p.uStride = us;
    p.vWidth = vw, p.vHeight = vh, p.vStride = vs;
    p.seed = 6;
    return p;
}

class PackedCopyTest : public CodecTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(PackedCopyTest, FollowsTheReportedWidthsHeightsAndStrides) {
    const fake::Picture& p = GetParam().picture;
    ASSERT_NO_FATAL_FAILURE(Open());
    // Room for the strided planes.
    fake::BufferInfoAnswer info;
    info.sizes[0] = p.yStride * p.yHeight;
    info.sizes[1] = p.uStride * p.uHeight;
    info.sizes[2] = p.vStride * p.vHeight;
    Engine::bufferInfoDefault = info;
    Engine::decodeAnswers = {{}, fake::WithPicture(p)};

    ASSERT_EQ(1, Decode(0));

    ASSERT_EQ(1u, Deliveries().size());
    const int32_t size = static_cast<int32_t>(p.yWidth * p.yHeight * 3 / 2);
    EXPECT_EQ(size, Deliveries()[0].frameSize);
    EXPECT_TRUE(HoldsPlanes(Deliveries()[0].bytes.data(), p));
    EXPECT_EQ(static_cast<int32_t>(p.yWidth), Key(H265DEC_KEY_PICTURE_WIDTH));
    EXPECT_EQ(static_cast<int32_t>(p.yHeight), Key(H265DEC_KEY_PICTURE_HEIGHT));
}

INSTANTIATE_TEST_SUITE_P(Geometries, PackedCopyTest,
                         ::testing::Values(CopyCase{"Packed", fake::MakePicture(64, 32, 6)},
                                           CopyCase{"Strided", fake::MakePicture(64, 32, 6, 96)},
                                           CopyCase{"OddSize", fake::MakePicture(65, 33, 6, 80)},
                                           CopyCase{"NarrowRows", fake::MakePicture(2, 2, 6, 64)},
                                           CopyCase{"OwnChromaStrides",
                                                    Geometry(48, 16, 64, 24, 8, 40, 24, 8, 56)},
                                           CopyCase{"Hd1080", fake::MakePicture(1920, 1080, 6, 1984)}),
                         test::CaseName);

TEST_F(CodecTest, Hd1080PlanesStartWhereTheLayoutSays) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(1920, 1080));
    Engine::decodeAnswers = {fake::WithPicture(fake::MakePicture(1920, 1080, 8))};

    ASSERT_EQ(1, Decode(1));

    ASSERT_EQ(1u, Deliveries().size());
    EXPECT_EQ(3110400, Deliveries()[0].frameSize);
    const uint8_t* frame = Deliveries()[0].bytes.data();
    EXPECT_EQ(fake::PatternByte(1, 0, 0, 8), frame[2073600]);
    EXPECT_EQ(fake::PatternByte(2, 0, 0, 8), frame[2592000]);
    EXPECT_EQ(fake::PatternByte(2, 539, 959, 8), frame[3110399]);
}

// Through the plane block, and (key 273) written straight into the frame
// buffer: the same bytes for the host.
class PlaneHeaderTest : public CodecTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PlaneHeaderTest, LocatesThePlanesAndLeavesItsTailAlone) {
    int32_t oneCopy = GetParam() ? 1 : 0;
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_ONE_COPY, &oneCopy, 0));
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    // A first picture without the header leaves luma bytes in 40..63.
    const fake::Picture first = fake::MakePicture(64, 32, 1);
    const fake::Picture second = fake::MakePicture(64, 32, 2);
    Engine::decodeAnswers = {fake::WithPicture(first), fake::WithPicture(second), fake::WithPicture(first)};
    ASSERT_EQ(1, Decode(1));
    int32_t on = 2;
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_PLANE_HEADER, &on, 0));

    ASSERT_EQ(1, Decode(2));

    ASSERT_EQ(2u, Deliveries().size());
    const std::vector<uint8_t>& bytes = Deliveries()[1].bytes;
    EXPECT_EQ(codec.FrameBuffer(), Deliveries()[1].frameBuffer);
    EXPECT_EQ(64 * 32 * 3 / 2, Deliveries()[1].frameSize);  // the header is not counted
#if UINTPTR_MAX == 0xFFFFFFFFu
    const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(codec.FrameBuffer()));
#else
    const uint32_t base = 0;  // offsets from the start of the frame buffer
#endif
    EXPECT_EQ(base + 64, Word(bytes, 0));
    EXPECT_EQ(base + 64 + 2048, Word(bytes, 1));
    EXPECT_EQ(base + 64 + 2048 + 512, Word(bytes, 2));
    const uint32_t words[] = {64, 32, 32, 64, 32, 0, 1};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(words[i], Word(bytes, 3 + i)) << "word " << 3 + i;
    for (uint32_t i = 40; i < 64; ++i) EXPECT_EQ(fake::PatternByte(0, 0, i, first.seed), bytes[i]) << i;
    EXPECT_TRUE(HoldsPlanes(bytes.data() + 64, second));

    int32_t off = 0;
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_PLANE_HEADER, &off, 0));
    ASSERT_EQ(1, Decode(3));
    ASSERT_EQ(3u, Deliveries().size());
    EXPECT_TRUE(HoldsPlanes(Deliveries()[2].bytes.data(), first));

    // With key 273 each request names the frame buffer's planes as the
    // header of the moment places them.
    const std::vector<fake::Request> decodes = Engine::OfKind(Kind::kDecode);
    ASSERT_EQ(3u, decodes.size());
    const uint32_t headers[] = {0, 64, 0};
    for (size_t i = 0; i < 3; ++i) {
        const OutputBufferDesc& out = decodes[i].output;
        const uint8_t* y = GetParam() ? codec.FrameBuffer() + headers[i] : codec.OutputDesc()->buffers[0];
        EXPECT_EQ(y, out.buffers[0]) << "request " << i;
        EXPECT_EQ(y + 2048, out.buffers[1]) << "request " << i;
        EXPECT_EQ(y + 2048 + 512, out.buffers[2]) << "request " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Copies, PlaneHeaderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "one_copy" : "through_the_plane_block");
                         });

TEST_F(CodecTest, OneCopyObtainsNoPlaneBlockAndTakesEffectAtTheNextOpen) {
    int32_t on = 1;
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_ONE_COPY, &on, 0));
    ASSERT_NO_FATAL_FAILURE(Open());
    Engine::bufferInfoDefault = fake::SizesFor(64, 32);
    ASSERT_EQ(1, Decode(0));
    EXPECT_EQ(0, ArmAllocationFailure(0)) << "the header phase obtains nothing";
    EXPECT_EQ(0u, codec.PlaneBlockSize());
    EXPECT_EQ(codec.FrameBuffer(), codec.OutputDesc()->buffers[0]);

    // Off again: this open state keeps writing into the frame buffer, the
    // next one lays a plane block out.
    int32_t off = 0;
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_ONE_COPY, &off, 0));
    ASSERT_EQ(1, Decode(0));
    EXPECT_EQ(codec.FrameBuffer(), codec.OutputDesc()->buffers[0]);
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(1, Decode(0));
    EXPECT_EQ(1, ArmAllocationFailure(0)) << "the plane block";
    EXPECT_EQ(kPlaneBlockSize, codec.PlaneBlockSize());
    EXPECT_NE(codec.FrameBuffer(), codec.OutputDesc()->buffers[0]);
}

TEST_F(CodecTest, LargestPictureFillsTheFrameBufferWithTheHeader) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(2560, 1600));
    int32_t on = 1;
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_PLANE_HEADER, &on, 0));
    const fake::Picture p = fake::MakePicture(2560, 1600, 3);
    Engine::decodeAnswers = {fake::WithPicture(p)};

    ASSERT_EQ(1, Decode(1));

    ASSERT_EQ(1u, Deliveries().size());
    EXPECT_EQ(6144000, Deliveries()[0].frameSize);
    ASSERT_EQ(size_t{kFrameBufferSize}, Deliveries()[0].bytes.size());
    EXPECT_TRUE(HoldsPlanes(Deliveries()[0].bytes.data() + 64, p));
}

TEST_F(CodecTest, PictureIsCopiedWithoutARegisteredCallback) {
    codec.SetFrameCallback(&userToken, nullptr, 0);
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    const fake::Picture p = fake::MakePicture(64, 32, 4);
    Engine::decodeAnswers = {fake::WithPicture(p)};

    EXPECT_EQ(1, Decode(1));

    EXPECT_THAT(Deliveries(), IsEmpty());
    EXPECT_TRUE(HoldsPlanes(codec.FrameBuffer(), p));
    EXPECT_EQ(64, Key(H265DEC_KEY_PICTURE_WIDTH));

    // A later registration is used from the next picture on.
    codec.SetFrameCallback(nullptr, test::RecordFrame, 0);
    Engine::decodeAnswers = {fake::WithPicture(p)};
    EXPECT_EQ(1, Decode(2));
    ASSERT_EQ(1u, Deliveries().size());
    EXPECT_EQ(nullptr, Deliveries()[0].userData);
}

// Pictures the frame buffer cannot hold, whatever the engine says.
class OversizePictureTest : public CodecTest, public ::testing::WithParamInterface<fake::Picture> {};

TEST_P(OversizePictureTest, IsNeitherCopiedNorDelivered) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    fake::Picture p = GetParam();
    p.describeOnly = true;
    Engine::decodeAnswers = {fake::WithPicture(p)};

    EXPECT_EQ(0, Decode(1));

    EXPECT_THAT(Deliveries(), IsEmpty());
    EXPECT_EQ(0x2C, Flags());
    EXPECT_EQ(0, Key(H265DEC_KEY_PICTURE_WIDTH));
}

INSTANTIATE_TEST_SUITE_P(Pictures, OversizePictureTest,
                         ::testing::Values(fake::MakePicture(2562, 1600, 0), fake::MakePicture(4096, 2304, 0),
                                           Geometry(2560, 1600, 2560, 2560, 1600, 2560, 2560, 1600, 2560)));

// --- Drain -----------------------------------------------------------------

TEST_F(CodecTest, DrainDeliversTheHeldPicturesWithTheGivenTag) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    const uint8_t* block = codec.OutputDesc()->buffers[0];
    Engine::decodeAnswers = {fake::WithPicture(fake::MakePicture(64, 32, 1)),
                             fake::WithPicture(fake::MakePicture(64, 32, 2)),
                             fake::WithPicture(fake::MakePicture(64, 32, 3))};
    int32_t value = 42;

    EXPECT_EQ(1, codec.Control(H265DEC_KEY_DRAIN, &value, 0));

    EXPECT_EQ(3, value);
    ASSERT_THAT(Engine::Kinds(),
                ElementsAre(Kind::kFlush, Kind::kDecode, Kind::kDecode, Kind::kDecode, Kind::kDecode));
    for (const fake::Request& r : Engine::OfKind(Kind::kDecode)) {
        EXPECT_EQ(3u, r.output.bufferCount);
        EXPECT_EQ(block, r.output.buffers[0]);
    }
    ASSERT_EQ(3u, Deliveries().size());
    for (uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(42u, Deliveries()[i].frameTag);
        EXPECT_EQ(&userToken, Deliveries()[i].userData);
        EXPECT_EQ(64 * 32 * 3 / 2, Deliveries()[i].frameSize);
        EXPECT_TRUE(HoldsPlanes(Deliveries()[i].bytes.data(), fake::MakePicture(64, 32, i + 1)));
    }

    // The layout stays for the stream that follows.
    Engine::requests.clear();
    EXPECT_EQ(1, Decode(9));
    EXPECT_EQ(3u, Engine::LastOfKind(Kind::kDecode).output.bufferCount);
    EXPECT_EQ(block, Engine::LastOfKind(Kind::kDecode).output.buffers[0]);
}

TEST_F(CodecTest, DrainWithNothingHeldDeliversNothing) {
    ASSERT_NO_FATAL_FAILURE(Open());
    int32_t value = 5;
    EXPECT_EQ(1, codec.Control(H265DEC_KEY_DRAIN, &value, 0));
    EXPECT_EQ(0, value);

    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    value = 0;
    EXPECT_EQ(1, codec.Control(H265DEC_KEY_DRAIN, &value, 0));
    EXPECT_EQ(0, value);
    EXPECT_THAT(Deliveries(), IsEmpty());
}

// --- Values and facts of the delivered picture -----------------------------

// What a host's callback reads through keys 262 and 264 while it runs.
struct SeenInCallback {
    H265Dec* codec;
    std::vector<int64_t> values;
    std::vector<PictureInfo> infos;
};

void ReadKeysInCallback(void* user, uint8_t*, int32_t, uint32_t, float) {
    auto* seen = static_cast<SeenInCallback*>(user);
    int64_t value = 0;
    EXPECT_EQ(1, seen->codec->Control(H265DEC_KEY_PICTURE_VALUE, reinterpret_cast<int32_t*>(&value), 0));
    seen->values.push_back(value);
    PictureInfo info{};
    info.size = sizeof(info);
    EXPECT_EQ(1, seen->codec->Control(H265DEC_KEY_PICTURE_INFO, reinterpret_cast<int32_t*>(&info), 0));
    seen->infos.push_back(info);
}

fake::DecodeAnswer PictureOfUnit(uint32_t timestamp, uint8_t seed) {
    fake::DecodeAnswer answer = fake::WithPicture(fake::MakePicture(64, 32, seed));
    answer.facts.unitTimestamp = timestamp;
    return answer;
}

TEST_F(CodecTest, UnitValuesTravelAsTimestampsAndComeBackWithTheirPictures) {
    SeenInCallback seen{&codec, {}, {}};
    codec.SetFrameCallback(&seen, ReadKeysInCallback, 0);
    int64_t value = 0;
    auto setValue = [&](int64_t v) {
        ASSERT_EQ(1, codec.Control(H265DEC_KEY_UNIT_VALUE, reinterpret_cast<int32_t*>(&v), 0));
    };
    auto readValue = [&] {
        EXPECT_EQ(1, codec.Control(H265DEC_KEY_PICTURE_VALUE, reinterpret_cast<int32_t*>(&value), 0));
        return value;
    };
    EXPECT_EQ(INT64_MIN, readValue());
    PictureInfo info{};
    info.size = sizeof(info);
    EXPECT_EQ(0, codec.Control(H265DEC_KEY_PICTURE_INFO, reinterpret_cast<int32_t*>(&info), 0));
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));

    // Unit 1 delivers nothing; unit 2, with tag 0, delivers unit 1's picture.
    ASSERT_NO_FATAL_FAILURE(setValue(1000));
    ASSERT_EQ(1, Decode(1));
    const uint32_t first = Engine::LastOfKind(Kind::kDecode).timestamp;
    EXPECT_NE(0u, first);
    ASSERT_NO_FATAL_FAILURE(setValue(INT64_MAX));
    Engine::decodeAnswers = {{}, PictureOfUnit(first, 1)};
    ASSERT_EQ(1, Decode(0));
    const std::vector<fake::Request> decodes = Engine::OfKind(Kind::kDecode);
    ASSERT_EQ(3u, decodes.size());
    const uint32_t second = decodes[2].timestamp;
    EXPECT_NE(first, second);
    EXPECT_EQ(second, decodes[1].timestamp);  // the header phase's request carries it too
    EXPECT_EQ(1000, readValue());

    // A unit without a value goes with timestamp 0 and delivers unit 2's.
    Engine::requests.clear();
    Engine::decodeAnswers = {PictureOfUnit(second, 2)};
    ASSERT_EQ(1, Decode(3));
    EXPECT_EQ(0u, Engine::LastOfKind(Kind::kDecode).timestamp);
    EXPECT_EQ(INT64_MAX, readValue());

    // Pictures of units without values, or of timestamps never given, have none.
    Engine::decodeAnswers = {PictureOfUnit(0, 3), PictureOfUnit(second + 7, 4)};
    int32_t tag = 5;
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_DRAIN, &tag, 0));
    EXPECT_EQ(2, tag);
    for (const fake::Request& r : Engine::OfKind(Kind::kDecode)) EXPECT_EQ(0u, r.timestamp);
    EXPECT_EQ(INT64_MIN, readValue());

    EXPECT_EQ(std::vector<int64_t>({1000, INT64_MAX, INT64_MIN, INT64_MIN}), seen.values);
    ASSERT_EQ(4u, seen.infos.size());
    EXPECT_EQ(1000, seen.infos[0].value);
    EXPECT_EQ(INT64_MIN, seen.infos[3].value);
    // The last picture's value survives Close, like its size.
    ASSERT_EQ(1, codec.Close());
    EXPECT_EQ(INT64_MIN, readValue());
}

TEST_F(CodecTest, PictureInfoCarriesTheEnginesFactsOfThatPicture) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    fake::DecodeAnswer answer = fake::WithPicture(fake::MakePicture(64, 32, 1));
    PictureFacts& f = answer.facts;
    f.sarWidth = 16;
    f.sarHeight = 11;
    f.frameRateNum = 30000;
    f.frameRateDen = 1001;
    f.fullRange = 1;
    f.colourPrimaries = 9;
    f.transferCharacteristics = 16;
    f.matrixCoefficients = 9;
    f.chromaSampleLocation = 2;
    f.picStruct = 1;
    f.bitDepthLuma = 10;
    f.bitDepthChroma = 10;
    f.chromaFormat = 2;
    f.irap = 1;
    f.damaged = 1;
    f.hashCheck = H265DEC_HASH_MISMATCHED;
    f.hashKind = 2;
    Engine::decodeAnswers = {answer};
    ASSERT_EQ(1, Decode(1));

    PictureInfo info;
    std::memset(&info, 0x5A, sizeof(info));
    info.size = sizeof(info);
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_PICTURE_INFO, reinterpret_cast<int32_t*>(&info), 0));
    EXPECT_EQ(128u, info.size);
    EXPECT_EQ(64, info.width);
    EXPECT_EQ(32, info.height);
    EXPECT_EQ(16, info.sarWidth);
    EXPECT_EQ(11, info.sarHeight);
    EXPECT_EQ(30000u, info.frameRateNum);
    EXPECT_EQ(1001u, info.frameRateDen);
    EXPECT_EQ(H265DEC_RANGE_FULL, info.colourRange);
    EXPECT_EQ(9, info.colourPrimaries);
    EXPECT_EQ(16, info.transferCharacteristics);
    EXPECT_EQ(9, info.matrixCoefficients);
    EXPECT_EQ(2, info.chromaSampleLocation);
    EXPECT_EQ(1, info.picStruct);
    EXPECT_EQ(10, info.bitDepthLuma);
    EXPECT_EQ(10, info.bitDepthChroma);
    EXPECT_EQ(2, info.chromaFormat);
    EXPECT_EQ(1, info.irap);
    EXPECT_EQ(1, info.damaged);
    EXPECT_EQ(INT64_MIN, info.value);
    EXPECT_EQ(H265DEC_HASH_MISMATCHED, info.hashCheck);
    EXPECT_EQ(2, info.hashKind);
    for (uint32_t word : info.reserved) EXPECT_EQ(0u, word);
    // A negative location (a source that is not 4:2:0) stays negative.
    answer.facts.chromaSampleLocation = -1;
    Engine::decodeAnswers = {answer};
    ASSERT_EQ(1, Decode(2));
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_PICTURE_INFO, reinterpret_cast<int32_t*>(&info), 0));
    EXPECT_EQ(-1, info.chromaSampleLocation);
}

struct RecordSizeCase {
    const char* name;
    uint32_t size;
    int32_t result;
    uint32_t filled;  // bytes written, the size word included
};

class PictureInfoSizeTest : public CodecTest, public ::testing::WithParamInterface<RecordSizeCase> {};

TEST_P(PictureInfoSizeTest, FillsWhatBothSidesKnowAndRefusesTooSmallRecords) {
    const RecordSizeCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    Engine::decodeAnswers = {fake::WithPicture(fake::MakePicture(64, 32, 1))};
    ASSERT_EQ(1, Decode(1));
    std::vector<uint8_t> record(256, 0xA5);
    std::memcpy(record.data(), &c.size, sizeof(c.size));

    EXPECT_EQ(c.result, codec.Control(H265DEC_KEY_PICTURE_INFO, reinterpret_cast<int32_t*>(record.data()), 0));

    uint32_t size = 0;
    std::memcpy(&size, record.data(), sizeof(size));
    EXPECT_EQ(c.result == 1 ? c.filled : c.size, size);
    int32_t width = 0;
    std::memcpy(&width, record.data() + 4, sizeof(width));
    EXPECT_EQ(c.result == 1 ? 64 : static_cast<int32_t>(0xA5A5A5A5), width);
    const size_t untouchedFrom = c.result == 1 ? c.filled : 4;
    for (size_t i = untouchedFrom; i < record.size(); ++i) ASSERT_EQ(0xA5, record[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Sizes, PictureInfoSizeTest,
                         ::testing::Values(RecordSizeCase{"Zero", 0, 0, 0},
                                           RecordSizeCase{"OneWordShort", 124, 0, 0},
                                           RecordSizeCase{"Exact", 128, 1, 128},
                                           RecordSizeCase{"NewerHostsLargerRecord", 200, 1, 128}),
                         test::CaseName);

}  // namespace
}  // namespace test
}  // namespace h265dec
