// Control keys and the codec id, in every state of the object.
#include "codec_test_support.h"

namespace h265dec {
namespace test {
namespace {

// Key seeds its variable with -12345 and expects Control to return 1, so each zero here must
// really have been written by an object that was never opened, and without a single engine
// request.
TEST_F(CodecTest, FreshObjectReportsZeroes) {
    EXPECT_EQ(0, Key(H265DEC_KEY_PICTURE_WIDTH));
    EXPECT_EQ(0, Key(H265DEC_KEY_PICTURE_HEIGHT));
    EXPECT_EQ(0, Key(H265DEC_KEY_ERROR_FLAGS));
    EXPECT_THAT(Engine::requests, IsEmpty());
}

TEST_F(CodecTest, CodecIdIsTwelveInEveryState) {
    // Starts from -1 on each call, so a GetCodecId that returns 1 without writing cannot pass on
    // an earlier call's 12.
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
    // A refused create makes this Open fail, which adds the state after a failed Open to the
    // fresh, open and closed ones already asked.
    Engine::createAnswers.push_back({-1, kErrorEngineNoMemory});
    ASSERT_EQ(0, codec.Open(Settings(1)));
    EXPECT_EQ(12, id());
}

// The size keys report the last delivered picture. Close does not reset them, and neither does the
// Open that follows, so a caller can still read 640 by 480 from a closed object.
TEST_F(CodecTest, PictureSizeKeysFollowDeliveriesAndSurviveClose) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(640, 480));
    // One queued answer is enough, because Decode with a nonzero tag makes a single engine decode.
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

// The value is input only for this key: Control reads it through the pointer and must leave 2 and
// 0 as they were, while other keys write their answer to the same place.
TEST_F(CodecTest, PlaneHeaderKeyDoesNotChangeItsValue) {
    int32_t value = 2;
    EXPECT_EQ(1, codec.Control(H265DEC_KEY_PLANE_HEADER, &value, 0));
    EXPECT_EQ(2, value);
    value = 0;
    EXPECT_EQ(1, codec.Control(H265DEC_KEY_PLANE_HEADER, &value, 0));
    EXPECT_EQ(0, value);
}

class UnservedKeyTest : public CodecTest, public ::testing::WithParamInterface<int32_t> {};

// An unserved key must return 0, leave the caller's value alone and change no state. The flags,
// the engine requests and the next delivered picture are each looked at for side effects.
TEST_P(UnservedKeyTest, GivesZeroAndTouchesNothing) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    // Some flags, to see that they stay.
    Engine::decodeAnswers.push_back(fake::Failure(kErrorShortData));
    ASSERT_EQ(1, Decode(1));
    Engine::requests.clear();
    const int32_t flagsBefore = Flags();
    ASSERT_EQ(0x2027, flagsBefore);
    // Several start values are tried, since a key that wrote 0 or 1 would go unnoticed if the
    // variable already held that number.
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
    // Only one delivery is expected in the whole test: the earlier decode failed with short data
    // and handed out no picture.
    ASSERT_EQ(1u, Deliveries().size());
    // HoldsPlanes looks for Y at byte 0 of the frame, so a header put in front of the planes would
    // shift them and fail this check.
    EXPECT_TRUE(test::HoldsPlanes(Deliveries()[0].bytes.data(), fake::MakePicture(64, 32, 4)));
}

INSTANTIATE_TEST_SUITE_P(Keys, UnservedKeyTest, ::testing::Values(0, 14, 17, 25, 27, 43, 45, -1, 255, 275));

// A null value pointer is refused for every key, before anything is read,
// written or asked of the engine: an open object with a picture held back
// and a picture delivered keeps all of it.
class NullValueTest : public CodecTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(NullValueTest, GivesZeroAndChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    // The picture comes with status 0 and a damage code, so one call leaves both a delivery and
    // nonzero flags behind for the later checks to compare.
    Engine::decodeAnswers.push_back(fake::WithPicture(fake::MakePicture(64, 32, 4), 0, kErrorDamagedStream));
    ASSERT_EQ(1, Decode(1));
    Engine::requests.clear();

    EXPECT_EQ(0, codec.Control(GetParam(), nullptr, 0));

    EXPECT_THAT(Engine::requests, IsEmpty());
    EXPECT_EQ(0x2031, Flags());
    EXPECT_EQ(0x2031, Key(H265DEC_KEY_CALL_ERRORS));
    EXPECT_EQ(64, Key(H265DEC_KEY_PICTURE_WIDTH));
    EXPECT_EQ(H265DEC_CAPACITY_DEFAULT, Key(H265DEC_KEY_CAPACITY_IN_FORCE));
    EXPECT_TRUE(codec.IsOpen());
    // The plane header stays off, the thread mode and capacity as they were.
    Engine::decodeAnswers.push_back(fake::WithPicture(fake::MakePicture(64, 32, 5)));
    ASSERT_EQ(1, Decode(2));
    ASSERT_EQ(2u, Deliveries().size());
    EXPECT_TRUE(test::HoldsPlanes(Deliveries()[1].bytes.data(), fake::MakePicture(64, 32, 5)));
    // A capacity written while open only comes into force at the next Open, so the object is
    // opened again to bring out a change that the null call might have left pending.
    ASSERT_EQ(1, codec.Open(Settings(1)));
    EXPECT_EQ(0, Key(H265DEC_KEY_EXTRA_DELAY));
    EXPECT_EQ(H265DEC_CAPACITY_DEFAULT, Key(H265DEC_KEY_CAPACITY_IN_FORCE));
}

INSTANTIATE_TEST_SUITE_P(Keys, NullValueTest,
                         ::testing::Values(H265DEC_KEY_PICTURE_WIDTH, H265DEC_KEY_PICTURE_HEIGHT,
                                           H265DEC_KEY_PLANE_HEADER, H265DEC_KEY_ERROR_FLAGS, H265DEC_KEY_DRAIN,
                                           H265DEC_KEY_THREAD_MODE, H265DEC_KEY_EXTRA_DELAY, H265DEC_KEY_CAPACITY,
                                           H265DEC_KEY_CAPACITY_IN_FORCE, H265DEC_KEY_UNIT_VALUE,
                                           H265DEC_KEY_PICTURE_VALUE, H265DEC_KEY_CALL_ERRORS,
                                           H265DEC_KEY_PICTURE_INFO, H265DEC_KEY_MODULE_VERSION,
                                           H265DEC_KEY_LIBAVCODEC_VERSION, H265DEC_KEY_HASH_CHECK,
                                           H265DEC_KEY_CALL_CODES, H265DEC_KEY_AUTO_HEADER_PHASE,
                                           H265DEC_KEY_BYTE_STREAM,
                                           H265DEC_KEY_ONE_COPY, H265DEC_KEY_MESSAGE_CALLBACK, 0, 275));

// Key 274 goes to the engine at once while open and to every later open
// state's engine right after it is made, before anything could log; closed,
// it is only kept. A null callback goes as such, and then no Open sends any.
void H265DEC_CDECL IgnoreMessage(void*, int32_t, const char*) {}

TEST_F(CodecTest, MessageCallbackReachesEveryOpenStateAndAtOnceWhileOpen) {
    int user = 0;
    MessageSettings messages{IgnoreMessage, &user, H265DEC_LOG_WARNING, 0};
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_MESSAGE_CALLBACK, reinterpret_cast<int32_t*>(&messages), 0));
    EXPECT_THAT(Engine::requests, IsEmpty());
    ASSERT_EQ(1, codec.Open(Settings(2)));
    ASSERT_THAT(Engine::Kinds(), ElementsAre(Kind::kCreate, Kind::kSetMessages, Kind::kSetCores, Kind::kStartDecoder));
    const fake::Request& sent = Engine::LastOfKind(Kind::kSetMessages);
    EXPECT_EQ(sent.handle, Engine::handles.back());
    EXPECT_EQ(sent.messageCallback, &IgnoreMessage);
    EXPECT_EQ(sent.messageUser, &user);
    EXPECT_EQ(sent.messageLevel, H265DEC_LOG_WARNING);

    Engine::requests.clear();
    messages.level = H265DEC_LOG_ERROR;
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_MESSAGE_CALLBACK, reinterpret_cast<int32_t*>(&messages), 0));
    ASSERT_THAT(Engine::Kinds(), ElementsAre(Kind::kSetMessages));
    EXPECT_EQ(Engine::requests[0].messageLevel, H265DEC_LOG_ERROR);
    messages.callback = nullptr;
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_MESSAGE_CALLBACK, reinterpret_cast<int32_t*>(&messages), 0));
    ASSERT_THAT(Engine::Kinds(), ElementsAre(Kind::kSetMessages, Kind::kSetMessages));
    EXPECT_EQ(Engine::requests[1].messageCallback, nullptr);
    EXPECT_EQ(0, Key(H265DEC_KEY_CALL_ERRORS));  // not a call

    Engine::requests.clear();
    ASSERT_EQ(1, codec.Close());
    ASSERT_EQ(1, codec.Open(Settings(1)));
    EXPECT_THAT(Engine::Kinds(), ElementsAre(Kind::kDelete, Kind::kCreate, Kind::kStartDecoder));
    EXPECT_THAT(Engine::violations, IsEmpty());
}

// GetRecommendedSettings is refused at both levels of null: no pointer at all, and a pointer to a
// record pointer that is itself null. None of these refusals is recorded in the error flags.
TEST_F(CodecTest, NullPointersToTheSmallOperationsGiveZero) {
    EXPECT_EQ(0, codec.GetCodecId(nullptr));
    EXPECT_EQ(0, codec.GetRecommendedSettings(nullptr, 0));
    RecommendedSettings* noRecord = nullptr;
    EXPECT_EQ(0, codec.GetRecommendedSettings(&noRecord, 0));
    EXPECT_EQ(nullptr, noRecord);
    EXPECT_EQ(0, Flags());
    EXPECT_THAT(Engine::requests, IsEmpty());
}

TEST_F(CodecTest, AnExceptionInsideBecomesNoMemoryAndLeavesTheObjectWhole) {
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    // The fake engine throws std::bad_alloc from inside the decode. It must not pass out of
    // Decode: the caller sees result 0 and code 0x2B, and the object stays usable for the next
    // unit.
    fake::DecodeAnswer throwing;
    throwing.throwBadAlloc = true;
    Engine::decodeAnswers.push_back(throwing);

    EXPECT_EQ(0, Decode(1));
    EXPECT_EQ(0x2B, Flags());
    EXPECT_EQ(0x2B, Key(H265DEC_KEY_CALL_ERRORS));

    Engine::decodeAnswers.push_back(fake::WithPicture(fake::MakePicture(64, 32, 2)));
    EXPECT_EQ(1, Decode(2));
    // The call errors fall back to 0 with the next good call, which shows that they belong to one
    // call and do not accumulate.
    EXPECT_EQ(0, Key(H265DEC_KEY_CALL_ERRORS));
    ASSERT_EQ(1u, Deliveries().size());
    EXPECT_EQ(1, codec.Close());
}

std::vector<uint32_t> CallCodeList(H265Dec& codec) {
    CallCodes record{};
    EXPECT_EQ(1, codec.Control(H265DEC_KEY_CALL_CODES, reinterpret_cast<int32_t*>(&record), 0));
    return std::vector<uint32_t>(record.codes, record.codes + record.count);
}

// Key 263 holds what the last Open, Close, Decode or drain recorded alone;
// reading keys changes nothing.
TEST_F(CodecTest, CallErrorsHoldTheLastCallsCodesAlone) {
    EXPECT_EQ(0, Key(H265DEC_KEY_CALL_ERRORS));
    ASSERT_NO_FATAL_FAILURE(OpenWithLayout(64, 32));
    struct Step {
        fake::DecodeAnswer answer;
        int32_t result;
        int32_t callErrors;
        int32_t flags;
    };
    const Step steps[] = {
        {fake::WithPicture(fake::MakePicture(64, 32, 1), 0, kErrorDamagedStream), 1, 0x2031, 0x2031},
        {fake::WithPicture(fake::MakePicture(64, 32, 2)), 1, 0, 0x2031},
        {fake::Failure(kErrorShortData), 1, 0x2027, 0x2037},
        {fake::WithPicture(fake::MakePicture(64, 32, 3), 0, kErrorDamagedStream), 1, 0x2031, 0x2037},
        {fake::Failure(kErrorEngineNoMemory), 0, 0x402B, 0x603F},
        {fake::DecodeAnswer{}, 1, 0, 0x603F},
    };
    for (const Step& step : steps) {
        Engine::decodeAnswers.push_back(step.answer);
        EXPECT_EQ(step.result, Decode(9));
        EXPECT_EQ(step.callErrors, Key(H265DEC_KEY_CALL_ERRORS));
        EXPECT_EQ(step.callErrors, Key(H265DEC_KEY_CALL_ERRORS));
        const std::vector<uint32_t> one{static_cast<uint32_t>(step.callErrors)};
        EXPECT_EQ(step.callErrors == 0 ? std::vector<uint32_t>{} : one, CallCodeList(codec));
        EXPECT_EQ(step.flags, Flags());
    }

    // The drain, Close and Open report their own.
    Engine::flushAnswers.push_back({-1, kErrorNoInstance});
    int32_t tag = 1;
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_DRAIN, &tag, 0));
    EXPECT_EQ(0x2017, Key(H265DEC_KEY_CALL_ERRORS));
    Engine::deleteAnswers.push_back({-1, kErrorBadHandleSize});
    EXPECT_EQ(0, codec.Close());
    EXPECT_EQ(0x2016, Key(H265DEC_KEY_CALL_ERRORS));
    EXPECT_EQ(1, codec.Close());
    EXPECT_EQ(0, Key(H265DEC_KEY_CALL_ERRORS));
    // A refused core count is not recorded, so not reported either.
    Engine::setCoresAnswers.push_back({-1, kErrorClassEngine});
    EXPECT_EQ(0, codec.Open(Settings(9)));
    EXPECT_EQ(0, Key(H265DEC_KEY_CALL_ERRORS));
    ArmAllocationFailure(1);
    EXPECT_EQ(0, codec.Open(Settings(1)));
    EXPECT_EQ(0x2B, Key(H265DEC_KEY_CALL_ERRORS));
    // Decode on the closed object.
    EXPECT_EQ(0, Decode(4));
    EXPECT_EQ(0x2015, Key(H265DEC_KEY_CALL_ERRORS));
}

// Key 269 lists what key 263 ORs: each code once, in the order they arose,
// so that codes whose bits overlap (0x2A, 0x2B) stay apart.
TEST_F(CodecTest, CallCodesListEachCodeOnceInTheOrderTheyArose) {
    EXPECT_THAT(CallCodeList(codec), IsEmpty());
    ASSERT_NO_FATAL_FAILURE(Open());
    // Header phase: damage, then a sequence above the capacity.
    fake::DecodeAnswer damaged;
    damaged.error = kErrorDamagedStream;
    Engine::decodeAnswers.push_back(damaged);
    Engine::bufferInfoDefault = fake::SizesFor(2576, 1600);
    EXPECT_EQ(0, Decode(0));
    EXPECT_THAT(CallCodeList(codec), ElementsAre(0x2031u, 0x2Cu));
    EXPECT_EQ(0x203D, Key(H265DEC_KEY_CALL_ERRORS));

    // Frame phase: a size change whose recovery meets the same damage twice.
    Engine::bufferInfoDefault = fake::SizesFor(64, 32);
    Engine::decodeAnswers = {fake::Failure(kErrorSequenceChange), damaged,
                             fake::WithPicture(fake::MakePicture(64, 32, 2), 0, kErrorDamagedStream)};
    EXPECT_EQ(1, Decode(5));
    EXPECT_THAT(CallCodeList(codec), ElementsAre(0x2Au, 0x2031u));
    EXPECT_EQ(0x203B, Key(H265DEC_KEY_CALL_ERRORS));
    EXPECT_EQ(1u, Deliveries().size());

    // A request that reports two codes gives both, neither OR-ed into the
    // other (0x2031 | 0x2032 would read as 0x2033).
    fake::DecodeAnswer twice = fake::Failure(kErrorDamagedStream);
    twice.facts.secondError = kErrorUnsupportedStream;
    Engine::decodeAnswers = {twice};
    EXPECT_EQ(1, Decode(6));
    EXPECT_THAT(CallCodeList(codec), ElementsAre(0x2031u, 0x2032u));
}

TEST_F(CodecTest, VersionKeysGiveTheHeadersAndLibavcodecsVersions) {
    // The version is packed as major, minor and patch from the high bits down, so 1.2.3 would read
    // 0x010203. Shifts bind tighter than the OR, so no parentheses are needed.
    EXPECT_EQ(H265DEC_VERSION_MAJOR << 16 | H265DEC_VERSION_MINOR << 8 | H265DEC_VERSION_PATCH,
              Key(H265DEC_KEY_MODULE_VERSION));
    // libavcodec's major version is at least that of Debian 12's 5.1 (59).
    EXPECT_GE(Key(H265DEC_KEY_LIBAVCODEC_VERSION) >> 16, 59);
}

// The drain is refused both before the first Open and after a Close. The 7 must survive, so a
// caller cannot take an untouched value for an answer.
TEST_F(CodecTest, DrainKeyOnAClosedObjectGivesZero) {
    int32_t value = 7;
    EXPECT_EQ(0, codec.Control(H265DEC_KEY_DRAIN, &value, 0));
    EXPECT_EQ(7, value);
    ASSERT_EQ(1, codec.Open(Settings(1)));
    ASSERT_EQ(1, codec.Close());
    // Open and Close made requests of their own; they are dropped so that the final check sees
    // only what the drain key caused.
    Engine::requests.clear();
    EXPECT_EQ(0, codec.Control(H265DEC_KEY_DRAIN, &value, 0));
    EXPECT_EQ(7, value);
    EXPECT_THAT(Engine::requests, IsEmpty());
}

}  // namespace
}  // namespace test
}  // namespace h265dec
