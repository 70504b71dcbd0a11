// Control keys and the codec id, in every state of the object.
#include "codec_test_support.h"

namespace h265dec {
namespace {

using ::testing::IsEmpty;
using testing_support::CodecTest;
using testing_support::Deliveries;
using testing_support::Engine;
using testing_support::Settings;

TEST_F(CodecTest, FreshObjectReportsZeroes) {
    EXPECT_EQ(0, Key(H265DEC_KEY_PICTURE_WIDTH));
    EXPECT_EQ(0, Key(H265DEC_KEY_PICTURE_HEIGHT));
    EXPECT_EQ(0, Key(H265DEC_KEY_ERROR_FLAGS));
    EXPECT_THAT(Engine::requests, IsEmpty());
}

TEST_F(CodecTest, CodecIdIsTwelveInEveryState) {
    auto id = [&] {
        int32_t value = -1;
        EXPECT_EQ(1, codec.GetCodecId(&value));
        return value;
    };
    EXPECT_EQ(12, id());
    ASSERT_EQ(1, codec.Open(Settings(1)));
    EXPECT_EQ(12, id());
    ASSERT_EQ(1, codec.Close());
    EXPECT_EQ(12, id());
    Engine::createAnswers.push_back({-1, kErrorEngineNoMemory});
    ASSERT_EQ(0, codec.Open(Settings(1)));
    EXPECT_EQ(12, id());
}

TEST_F(CodecTest, PictureSizeKeysFollowDeliveriesAndSurviveClose) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(640, 480));
    Engine::decodeAnswers.push_back(fake::WithPicture(fake::MakePicture(640, 480, 1)));
    ASSERT_EQ(1, Decode(1));

    EXPECT_EQ(640, Key(H265DEC_KEY_PICTURE_WIDTH));
    EXPECT_EQ(480, Key(H265DEC_KEY_PICTURE_HEIGHT));
    ASSERT_EQ(1, codec.Close());
    EXPECT_EQ(640, Key(H265DEC_KEY_PICTURE_WIDTH));
    EXPECT_EQ(480, Key(H265DEC_KEY_PICTURE_HEIGHT));
    ASSERT_EQ(1, codec.Open(Settings(1)));
    EXPECT_EQ(640, Key(H265DEC_KEY_PICTURE_WIDTH));
}

TEST_F(CodecTest, PlaneHeaderKeyDoesNotChangeItsValue) {
    int32_t value = 2;
    EXPECT_EQ(1, codec.Control(H265DEC_KEY_PLANE_HEADER, &value, 0));
    EXPECT_EQ(2, value);
    value = 0;
    EXPECT_EQ(1, codec.Control(H265DEC_KEY_PLANE_HEADER, &value, 0));
    EXPECT_EQ(0, value);
}

class UnservedKeyTest : public CodecTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(UnservedKeyTest, GivesZeroAndTouchesNothing) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    // Some flags, to see that they stay.
    Engine::decodeAnswers.push_back(fake::Failure(kErrorShortData));
    ASSERT_EQ(1, Decode(1));
    Engine::requests.clear();
    const int32_t flagsBefore = Flags();
    ASSERT_EQ(0x2027, flagsBefore);
    const int32_t values[] = {0, 1, 0x5A5A5A5A};
    for (int32_t original : values) {
        int32_t value = original;
        EXPECT_EQ(0, codec.Control(GetParam(), &value, 0));
        EXPECT_EQ(original, value);
    }
    EXPECT_EQ(flagsBefore, Flags());
    EXPECT_THAT(Engine::requests, IsEmpty());

    // Neighbours of key 26 must not switch the plane header on.
    Engine::decodeAnswers.push_back(fake::WithPicture(fake::MakePicture(64, 32, 4)));
    ASSERT_EQ(1, Decode(1));
    ASSERT_EQ(1u, Deliveries().size());
    EXPECT_TRUE(testing_support::HoldsPlanes(Deliveries()[0].bytes.data(), fake::MakePicture(64, 32, 4)));
}

INSTANTIATE_TEST_SUITE_P(Keys, UnservedKeyTest, ::testing::Values(0, 14, 17, 25, 27, 43, 45, -1, 255));

TEST_F(CodecTest, DrainKeyOnAClosedObjectGivesZero) {
    int32_t value = 7;
    EXPECT_EQ(0, codec.Control(H265DEC_KEY_DRAIN, &value, 0));
    EXPECT_EQ(7, value);
    ASSERT_EQ(1, codec.Open(Settings(1)));
    ASSERT_EQ(1, codec.Close());
    Engine::requests.clear();
    EXPECT_EQ(0, codec.Control(H265DEC_KEY_DRAIN, &value, 0));
    EXPECT_EQ(7, value);
    EXPECT_THAT(Engine::requests, IsEmpty());
}

}  // namespace
}  // namespace h265dec
