// libavcodec's messages about an object's decoder reach the host's message
// callback (key 274) from every thread that logs them, as libavcodec words
// them, with the damage still counted as without it; none comes after Close,
// release or the key stopped them; and the calls the callback makes on the
// calling thread get what the header promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace h265dec {
namespace test {
namespace {

// Its last P picture but one names PPS 1, which the stream never
// sends: libavcodec says so and conceals what that picture predicts.
const char kStream[] = "damaged/pps_absent_near_end";
const char kPpsMissing[] = "PPS id out of range: 1";
const char kRefMissing[] = "Could not find ref with POC 36";

struct Mode {
    const char* name;
    int32_t cores;
    int32_t threadMode;
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

const Mode kModes[] = {{"one_core", 1, H265DEC_THREAD_MODE_LOW_DELAY},
                       {"slice_threads", 2, H265DEC_THREAD_MODE_LOW_DELAY},
                       {"frame_threads", 4, H265DEC_THREAD_MODE_THROUGHPUT}};

struct Outcome {
    std::vector<std::string> md5;
    uint32_t flags = 0;
};

// Decodes the stream on a fresh object in `mode`, with `log` registered
// first when given; the log ends when Close returns.
Outcome Decode(const Mode& mode, MessageLog* log) {
    VCodec* codec = nullptr;
    create(&codec);
    Outcome run;
    if (codec == nullptr) return run;
    int32_t threadMode = mode.threadMode;
    codec->Control(H265DEC_KEY_THREAD_MODE, &threadMode, 0);
    if (log != nullptr) {
        EXPECT_EQ(log->Register(codec), 1);
    }
    {
        Host host(codec);
        EXPECT_EQ(host.Open(mode.cores), 1);
        host.DecodeAll(SplitFixture(kStream));
        EXPECT_EQ(host.Close(), 1);
        if (log != nullptr) log->End();
        run.md5 = host.md5();
    }
    run.flags = ErrorFlags(codec);
    release(codec);
    return run;
}

class MessageCallback : public testing::TestWithParam<Mode> {};

TEST_P(MessageCallback, PassesLibavcodecsWordsFromEveryThreadAndCountsTheDamageAsBefore) {
    const Mode& mode = GetParam();
    const Outcome plain = Decode(mode, nullptr);
    MessageLog log;
    const Outcome logged = Decode(mode, &log);

    EXPECT_EQ(logged.flags, plain.flags) << std::hex << logged.flags;
    EXPECT_NE(logged.flags & H265DEC_ERROR_DAMAGED_STREAM, 0u);
    EXPECT_EQ(logged.md5.size(), plain.md5.size());
    const std::vector<MessageLog::Line> lines = log.Lines();
    size_t errors = 0, otherThreads = 0;
    for (const MessageLog::Line& line : lines) {
        EXPECT_EQ(line.text.find_first_of("\r\n"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.rfind("[hevc @ ", 0), 0u) << line.text;
        EXPECT_FALSE(line.afterEnd) << line.text;
        EXPECT_LE(line.level, H265DEC_LOG_VERBOSE) << line.text;
        if (line.text.find(kPpsMissing) != std::string::npos || line.text.find(kRefMissing) != std::string::npos) {
            EXPECT_EQ(line.level, H265DEC_LOG_ERROR) << line.text;
            ++errors;
        }
        otherThreads += line.otherThread ? 1 : 0;
    }
    EXPECT_EQ(log.Count(kPpsMissing), 1u);
    EXPECT_GE(log.Count(kRefMissing), 1u);
    // Frame threads decode each unit on a thread of their own; the caller's
    // thread logs all the rest.
    if (mode.threadMode == H265DEC_THREAD_MODE_THROUGHPUT) {
        EXPECT_GE(otherThreads, errors);
    } else {
        EXPECT_EQ(otherThreads, 0u);
    }
}

TEST_P(MessageCallback, PassesOnlyTheLevelsAsked) {
    const Mode& mode = GetParam();
    VCodec* codec = nullptr;
    ASSERT_NE(create(&codec), nullptr);
    int32_t threadMode = mode.threadMode;
    codec->Control(H265DEC_KEY_THREAD_MODE, &threadMode, 0);
    MessageLog log;
    ASSERT_EQ(log.Register(codec, H265DEC_LOG_ERROR), 1);
    {
        Host host(codec);
        host.Open(mode.cores);
        host.DecodeAll(SplitFixture(kStream));
    }
    release(codec);
    EXPECT_EQ(log.Count(kPpsMissing), 1u);
    for (const MessageLog::Line& line : log.Lines()) EXPECT_LE(line.level, H265DEC_LOG_ERROR) << line.text;
}

std::string ModeName(const testing::TestParamInfo<Mode>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Modes, MessageCallback, testing::ValuesIn(kModes), ModeName);

// Frame threads go on decoding after the Decode that handed them a unit
// returned: what ends the messages must wait for them. The stream goes in
// without a drain, so that they are still busy when it comes.
struct EndCase {
    const char* name;
    std::function<void(VCodec*&)> end;  // leaves null where it released the object
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

const EndCase kEnds[] = {
    {"Close", [](VCodec*& codec) { EXPECT_EQ(codec->Close(), 1); }},
    {"release", [](VCodec*& codec) {
         release(codec);
         codec = nullptr;
     }},
    {"key_274_null", [](VCodec*& codec) {
         MessageSettings none{};
         none.level = H265DEC_LOG_TRACE;
         EXPECT_EQ(codec->Control(H265DEC_KEY_MESSAGE_CALLBACK, reinterpret_cast<int32_t*>(&none), 0), 1);
     }},
};

class MessagesEnd : public testing::TestWithParam<EndCase> {};

TEST_P(MessagesEnd, NoneComesAfterTheCallThatEndsThemReturns) {
    const std::vector<AccessUnit> units = SplitFixture(kStream);
    for (int round = 0; round < 5; ++round) {
        VCodec* codec = nullptr;
        ASSERT_NE(create(&codec), nullptr);
        int32_t throughput = H265DEC_THREAD_MODE_THROUGHPUT;
        codec->Control(H265DEC_KEY_THREAD_MODE, &throughput, 0);
        MessageLog log;
        ASSERT_EQ(log.Register(codec), 1);
        Host host(codec);
        ASSERT_EQ(host.Open(4), 1);
        for (const AccessUnit& unit : units) host.Decode(unit);
        GetParam().end(codec);
        log.End();
        if (codec != nullptr) {
            // Still open after the key: the same stream again says it all
            // again, to no one.
            for (const AccessUnit& unit : units) host.Decode(unit);
            host.Drain();
            release(codec);
        }
        EXPECT_GE(log.Count(kPpsMissing), 1u);
        for (const MessageLog::Line& line : log.Lines()) EXPECT_FALSE(line.afterEnd) << line.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, MessagesEnd, testing::ValuesIn(kEnds),
                         [](const testing::TestParamInfo<EndCase>& end) { return std::string(end.param.name); });

// On one core libavcodec logs on the calling thread, inside the Decode of
// the unit whose slice names the missing PPS: the callback of that first
// message makes one call on the same object.
struct InsideCase {
    const char* name;
    std::function<int32_t(VCodec*)> call;
    int32_t result;       // what the call gives
    bool refused;         // 0x2D, nothing changed: every picture still comes
    bool stopsMessages;   // no message after the one that made the call
    bool releases;        // the object is gone once that Decode returns
};

void PrintTo(const InsideCase& c, std::ostream* os) { *os << c.name; }

struct Caller {
    VCodec* codec;
    const InsideCase* inside;
    int messages = 0;
    int messagesAfter = 0;
    bool called = false;
    int32_t result = -1;

    static void H265DEC_CDECL OnMessage(void* user, int32_t /*level*/, const char* /*text*/) {
        auto* self = static_cast<Caller*>(user);
        ++self->messages;
        if (self->called) {
            ++self->messagesAfter;
            return;
        }
        self->called = true;
        self->result = self->inside->call(self->codec);
    }
};

const InsideCase kInside[] = {
    {"Close", [](VCodec* c) { return c->Close(); }, 0, true, false, false},
    {"Open", [](VCodec* c) { return c->Open(OpenSettings{}); }, 0, true, false, false},
    {"Decode", [](VCodec* c) {
         const uint8_t unit[] = {0, 0, 1, 0x02, 0x01, 0xD0, 0x80};
         return c->Decode(unit, sizeof unit, 7, 0);
     }, 0, true, false, false},
    {"drain", [](VCodec* c) {
         int32_t tag = 1;
         return c->Control(H265DEC_KEY_DRAIN, &tag, 0);
     }, 0, true, false, false},
    {"read_a_key", [](VCodec* c) {
         int32_t flags = 0;
         return c->Control(H265DEC_KEY_ERROR_FLAGS, &flags, 0);
     }, 1, false, false, false},
    {"key_274_null", [](VCodec* c) {
         MessageSettings none{};
         return c->Control(H265DEC_KEY_MESSAGE_CALLBACK, reinterpret_cast<int32_t*>(&none), 0);
     }, 1, false, true, false},
    {"release", [](VCodec* c) {
         release(c);
         return 1;
     }, 1, false, true, true},
};

class CallsFromTheMessageCallback : public testing::TestWithParam<InsideCase> {};

TEST_P(CallsFromTheMessageCallback, GetWhatTheHeaderPromises) {
    const InsideCase& c = GetParam();
    const Outcome plain = Decode(kModes[0], nullptr);
    const std::vector<AccessUnit> units = SplitFixture(kStream);
    VCodec* codec = nullptr;
    ASSERT_NE(create(&codec), nullptr);
    Caller caller{codec, &c};
    MessageSettings settings{&Caller::OnMessage, &caller, H265DEC_LOG_VERBOSE, 0};
    ASSERT_EQ(codec->Control(H265DEC_KEY_MESSAGE_CALLBACK, reinterpret_cast<int32_t*>(&settings), 0), 1);
    Host host(codec);
    ASSERT_EQ(host.Open(1), 1);
    bool refusedCode = false;
    uint32_t tag = 1;
    for (const AccessUnit& unit : units) {
        const bool before = caller.called;
        // Straight to the object: the host's bookkeeping reads it afterwards.
        EXPECT_EQ(codec->Decode(unit.data.data(), static_cast<int32_t>(unit.data.size()),
                                unit.hasParameterSets ? 0 : tag++, 0),
                  1);
        if (before || !caller.called) continue;
        if (c.releases) break;  // gone: the pointer is used no more
        // The refused call's code is among those of the Decode it was made in.
        CallCodes codes{};
        codec->Control(H265DEC_KEY_CALL_CODES, reinterpret_cast<int32_t*>(&codes), 0);
        refusedCode = std::find(codes.codes, codes.codes + codes.count,
                                uint32_t{H265DEC_ERROR_REFUSED_IN_CALLBACK}) != codes.codes + codes.count;
    }
    ASSERT_TRUE(caller.called);
    EXPECT_EQ(caller.result, c.result);
    EXPECT_EQ(refusedCode, c.refused);
    if (c.stopsMessages) {
        EXPECT_EQ(caller.messagesAfter, 0);
    } else {
        EXPECT_GT(caller.messagesAfter, 0);
    }
    if (c.releases) {
        EXPECT_LT(host.md5().size(), plain.md5.size());
        return;
    }
    host.Drain();
    EXPECT_EQ(host.md5(), plain.md5);
    EXPECT_EQ(host.Close(), 1);
    release(codec);
}

INSTANTIATE_TEST_SUITE_P(Calls, CallsFromTheMessageCallback, testing::ValuesIn(kInside),
                         [](const testing::TestParamInfo<InsideCase>& inside) {
                             return std::string(inside.param.name);
                         });

}  // namespace
}  // namespace test
}  // namespace h265dec
