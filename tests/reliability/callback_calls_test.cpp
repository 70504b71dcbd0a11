// Calls a host makes on the same object from inside its frame callback: every
// operation, from the callback of each kind of delivery (a Decode's own
// picture, the drain, the pictures delivered before a size-change recovery),
// gives what the header's rule promises, and the stream's pictures still
// all come out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace h265dec {
namespace test {
namespace {

// Stream A has B pictures, so pictures are held back at its end; stream B,
// of another size, follows it and starts with its parameter sets.
struct Streams {
    std::vector<AccessUnit> a = SplitFixture("i420_bframes");
    std::vector<AccessUnit> b = SplitFixture("i420_208x120");
    std::vector<std::string> referenceA = ReferenceMd5("i420_bframes");
    std::vector<std::string> referenceB = ReferenceMd5("i420_208x120");
};

const Streams& TheStreams() {
    static const Streams streams;
    return streams;
}

// Where the operation is made.
enum class Kind {
    kOrdinary,  // the callback of the 6th picture, delivered by its Decode
    kDrain,     // the first picture of a drain between the streams
    kRecovery,  // the first held picture delivered before the recovery at stream B (key 265)
};
const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::kOrdinary: return "Ordinary";
        case Kind::kDrain: return "Drain";
        case Kind::kRecovery: return "Recovery";
    }
    return "?";
}
constexpr size_t kOrdinaryTrigger = 5;

enum class Outcome {
    kWorks,     // as outside a callback
    kRefused,   // result 0, 0x2D, nothing changed: every picture still comes
    kDeferred,  // release: no further callback, the object gone after the outer call
};

class CallingHost;
using Action = std::function<int32_t(CallingHost&)>;

struct OpCase {
    const char* name;
    Action action;
    Outcome ordinary, drain, recovery;
    // After the outer call: the host starts stream A again on a fresh open
    // state (the operation ended or restarted the decoding).
    bool restarts = false;
};

using Md5 = std::array<uint8_t, 16>;

Md5 ReferenceDigest(const std::string& line) {
    const std::string hex = line.substr(line.rfind(' ') + 1);
    Md5 digest{};
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return digest;
}

std::vector<uint32_t> Codes(VCodec* codec) {
    CallCodes record{};
    EXPECT_EQ(1, codec->Control(H265DEC_KEY_CALL_CODES, reinterpret_cast<int32_t*>(&record), 0));
    return std::vector<uint32_t>(record.codes, record.codes + record.count);
}

// Drives the two streams as the README says, and makes the operation once,
// inside the callback of the kind's trigger picture.
class CallingHost {
public:
    CallingHost(Kind kind, const Action* action) : kind_(kind), action_(action) {
        pictures_.reserve(128);  // no allocation of the host's between create and release
        create(&codec_);
        codec_->SetFrameCallback(this, &CallingHost::OnFrame, 0);
        int32_t deliver = 1;
        codec_->Control(H265DEC_KEY_DELIVER_BEFORE_RESET, &deliver, 0);
    }
    ~CallingHost() {
        if (!released_) release(codec_);
    }

    VCodec* codec() const { return codec_; }
    const std::vector<Md5>& pictures() const { return pictures_; }
    bool released() const { return released_; }
    bool triggered() const { return triggered_; }
    int32_t actionResult() const { return actionResult_; }
    const std::vector<uint32_t>& codesInside() const { return codesInside_; }
    const std::vector<uint32_t>& triggerCallCodes() const { return triggerCallCodes_; }
    int callbacksAfterAction() const { return callbacksAfterAction_; }
    int switchedCallbacks() const { return switchedCallbacks_; }
    bool nestedDecodeTookUnit() const { return nestedDecodeTookUnit_; }

    int32_t Open() {
        OpenSettings settings = {};
        settings.coreCount = 1;
        return codec_->Open(settings);
    }

    // The whole run; `restarts`: after an operation that ended the decoding,
    // stream A again from its start on a fresh open state.
    void Run(bool restarts) {
        ASSERT_EQ(1, Open());
        for (next_ = 0; next_ < streamA().size() && !released_;) {
            call_ = Call::kOrdinary;
            Pass(streamA()[next_++]);
            if (triggered_ && restarts && !restarted_) {
                restarted_ = true;
                ASSERT_EQ(1, Open());
                next_ = 0;
            }
        }
        if (kind_ == Kind::kDrain && !released_) Drain(Call::kDrain);
        for (next_ = 0; next_ < streamB().size() && !released_;) Pass(streamB()[next_++]);
        if (!released_) Drain(Call::kOrdinary);
    }

    // The unit after the one being decoded, passed from inside the callback.
    // (At the end of stream A, stream B's first.)
    int32_t PassNextUnit() {
        const std::vector<AccessUnit>& units = inStreamB_ ? streamB() : streamA();
        const bool inThisStream = next_ < units.size();
        if (!inThisStream && inStreamB_) return -1;
        const int32_t result = Pass(inThisStream ? units[next_] : streamB().front());
        if (result == 1) {
            if (inThisStream) ++next_;
            nestedDecodeTookUnit_ = true;
        }
        return result;
    }
    int32_t Drain() { return Drain(call_); }
    void MarkReleased() { released_ = true; }
    static void OnSwitchedFrame(void* user, uint8_t* frame, int32_t size, uint32_t tag, float last) {
        ++static_cast<CallingHost*>(user)->switchedCallbacks_;
        OnFrame(user, frame, size, tag, last);
    }

private:
    enum class Call { kOrdinary, kDrain, kRecovery };

    const std::vector<AccessUnit>& streamA() const { return TheStreams().a; }
    const std::vector<AccessUnit>& streamB() const { return TheStreams().b; }

    // A unit with its parameter sets goes with tag 0; refused for a size
    // change, again with a tag: that call runs the recovery.
    int32_t Pass(const AccessUnit& unit) {
        inStreamB_ = &unit >= streamB().data() && &unit < streamB().data() + streamB().size();
        const auto* data = unit.data.data();
        const auto size = static_cast<int32_t>(unit.data.size());
        if (!unit.hasParameterSets) return Decode(data, size, nextTag_++, call_);
        int32_t result = Decode(data, size, 0, call_);
        if (result == 0 && !released_ && Codes(codec_) == std::vector<uint32_t>{H265DEC_ERROR_SIZE_CHANGE})
            result = Decode(data, size, nextTag_++, Call::kRecovery);
        return result;
    }
    int32_t Decode(const uint8_t* data, int32_t size, uint32_t tag, Call call) {
        const Call outer = call_;
        call_ = call;
        const bool before = triggered_;
        const int32_t result = codec_->Decode(data, size, tag, 0);
        call_ = outer;
        if (triggered_ && !before && !released_) triggerCallCodes_ = Codes(codec_);
        return result;
    }
    int32_t Drain(Call call) {
        const Call outer = call_;
        call_ = call;
        const bool before = triggered_;
        int32_t value = static_cast<int32_t>(nextTag_++);
        const int32_t result = codec_->Control(H265DEC_KEY_DRAIN, &value, 0);
        call_ = outer;
        if (triggered_ && !before && !released_) triggerCallCodes_ = Codes(codec_);
        return result == 1 ? value : -1;
    }

    bool IsTrigger() const {
        if (triggered_ || action_ == nullptr) return false;
        switch (kind_) {
            case Kind::kOrdinary: return call_ == Call::kOrdinary && pictures_.size() == kOrdinaryTrigger + 1;
            case Kind::kDrain: return call_ == Call::kDrain;
            case Kind::kRecovery: return call_ == Call::kRecovery;
        }
        return false;
    }

    static void OnFrame(void* user, uint8_t* frame, int32_t size, uint32_t, float) {
        auto* self = static_cast<CallingHost*>(user);
        Md5 digest;
        Md5Sum(digest.data(), frame, size < 0 ? 0 : static_cast<size_t>(size));
        self->pictures_.push_back(digest);
        if (self->triggered_) ++self->callbacksAfterAction_;
        if (!self->IsTrigger()) return;
        self->triggered_ = true;
        self->actionResult_ = (*self->action_)(*self);
        if (!self->released_) self->codesInside_ = Codes(self->codec_);
    }

    Kind kind_;
    const Action* action_;
    VCodec* codec_ = nullptr;
    std::vector<Md5> pictures_;
    Call call_ = Call::kOrdinary;
    size_t next_ = 0;
    bool inStreamB_ = false;
    uint32_t nextTag_ = 1;
    bool triggered_ = false;
    bool restarted_ = false;
    bool released_ = false;
    bool nestedDecodeTookUnit_ = false;
    int32_t actionResult_ = -1;
    int callbacksAfterAction_ = 0;
    int switchedCallbacks_ = 0;
    std::vector<uint32_t> codesInside_;
    std::vector<uint32_t> triggerCallCodes_;
};

int32_t ReadEveryKey(CallingHost& host) {
    VCodec* codec = host.codec();
    for (int32_t key : {H265DEC_KEY_PICTURE_WIDTH, H265DEC_KEY_PICTURE_HEIGHT, H265DEC_KEY_ERROR_FLAGS,
                        H265DEC_KEY_EXTRA_DELAY, H265DEC_KEY_CAPACITY_IN_FORCE, H265DEC_KEY_CALL_ERRORS,
                        H265DEC_KEY_MODULE_VERSION, H265DEC_KEY_LIBAVCODEC_VERSION}) {
        int32_t value = 0;
        if (codec->Control(key, &value, 0) != 1) return 0;
    }
    int32_t width = 0;
    codec->Control(H265DEC_KEY_PICTURE_WIDTH, &width, 0);
    PictureInfo info{};
    info.size = sizeof info;
    int64_t value = 0;
    CallCodes codes{};
    if (codec->Control(H265DEC_KEY_PICTURE_INFO, reinterpret_cast<int32_t*>(&info), 0) != 1 ||
        codec->Control(H265DEC_KEY_PICTURE_VALUE, reinterpret_cast<int32_t*>(&value), 0) != 1 ||
        codec->Control(H265DEC_KEY_CALL_CODES, reinterpret_cast<int32_t*>(&codes), 0) != 1) {
        return 0;
    }
    return info.width == width && width == 416 ? 1 : 0;  // the picture being delivered, of stream A
}

// Keys that act at the next Open or the next Decode: they change nothing
// of the delivery under way.
int32_t WriteLaterKeys(CallingHost& host) {
    VCodec* codec = host.codec();
    int32_t throughput = H265DEC_THREAD_MODE_THROUGHPUT;
    int32_t capacity = H265DEC_CAPACITY_MAX;
    int32_t hashCheck = 1;
    int32_t noHeader = 0;
    int64_t unitValue = 77;
    return codec->Control(H265DEC_KEY_THREAD_MODE, &throughput, 0) &
           codec->Control(H265DEC_KEY_CAPACITY, &capacity, 0) & codec->Control(H265DEC_KEY_HASH_CHECK, &hashCheck, 0) &
           codec->Control(H265DEC_KEY_PLANE_HEADER, &noHeader, 0) &
           codec->Control(H265DEC_KEY_UNIT_VALUE, reinterpret_cast<int32_t*>(&unitValue), 0);
}

const OpCase kOps[] = {
    {"Nothing", [](CallingHost&) { return 1; }, Outcome::kWorks, Outcome::kWorks, Outcome::kWorks},
    {"Decode", [](CallingHost& h) { return h.PassNextUnit(); }, Outcome::kWorks, Outcome::kRefused,
     Outcome::kRefused},
    {"Drain", [](CallingHost& h) { return h.Drain() > 0 ? 1 : 0; }, Outcome::kWorks, Outcome::kRefused,
     Outcome::kRefused, true},
    {"Open", [](CallingHost& h) { return h.Open(); }, Outcome::kWorks, Outcome::kRefused, Outcome::kRefused,
     true},
    {"Close", [](CallingHost& h) { return h.codec()->Close(); }, Outcome::kWorks, Outcome::kRefused,
     Outcome::kRefused, true},
    {"Release",
     [](CallingHost& h) {
         release(h.codec());
         h.MarkReleased();
         return 1;
     },
     Outcome::kDeferred, Outcome::kDeferred, Outcome::kDeferred},
    {"SetFrameCallback",
     [](CallingHost& h) { return h.codec()->SetFrameCallback(&h, &CallingHost::OnSwitchedFrame, 0); },
     Outcome::kWorks, Outcome::kWorks, Outcome::kWorks},
    {"GetCodecId",
     [](CallingHost& h) {
         int32_t id = 0;
         return h.codec()->GetCodecId(&id) == 1 && id == 12 ? 1 : 0;
     },
     Outcome::kWorks, Outcome::kWorks, Outcome::kWorks},
    {"GetRecommendedSettings",
     [](CallingHost& h) {
         RecommendedSettings settings{};
         RecommendedSettings* out = &settings;
         return h.codec()->GetRecommendedSettings(&out, 0) == 1 && settings.word3 == 90000 ? 1 : 0;
     },
     Outcome::kWorks, Outcome::kWorks, Outcome::kWorks},
    {"ReadKeys", ReadEveryKey, Outcome::kWorks, Outcome::kWorks, Outcome::kWorks},
    {"WriteLaterKeys", WriteLaterKeys, Outcome::kWorks, Outcome::kWorks, Outcome::kWorks},
};

struct Param {
    Kind kind;
    const OpCase* op;
    Outcome outcome;
};

void PrintTo(const Param& p, std::ostream* os) { *os << KindName(p.kind) << " " << p.op->name; }

std::vector<Param> AllParams() {
    std::vector<Param> params;
    for (const OpCase& op : kOps) {
        params.push_back({Kind::kOrdinary, &op, op.ordinary});
        params.push_back({Kind::kDrain, &op, op.drain});
        params.push_back({Kind::kRecovery, &op, op.recovery});
    }
    return params;
}

std::string ParamName(const testing::TestParamInfo<Param>& info) {
    return std::string(KindName(info.param.kind)) + "_" + info.param.op->name;
}

std::vector<Md5> Digests(const std::vector<std::string>& lines, size_t count) {
    std::vector<Md5> out;
    for (size_t i = 0; i < count && i < lines.size(); ++i) out.push_back(ReferenceDigest(lines[i]));
    return out;
}

std::vector<Md5> EveryPicture() {
    std::vector<Md5> all = Digests(TheStreams().referenceA, SIZE_MAX);
    const std::vector<Md5> b = Digests(TheStreams().referenceB, SIZE_MAX);
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

std::vector<uint32_t> Without(std::vector<uint32_t> codes, uint32_t code) {
    codes.erase(std::remove(codes.begin(), codes.end(), code), codes.end());
    return codes;
}

// What the trigger's outer call recorded when the callback makes no call.
std::vector<uint32_t> PlainTriggerCallCodes(Kind kind) {
    static const Action nothing = [](CallingHost&) { return 1; };
    CallingHost host(kind, &nothing);
    host.Run(false);
    return host.triggerCallCodes();
}

class CallsFromCallback : public testing::TestWithParam<Param> {
protected:
    // What is made once in a process (the streams read, the decoder's
    // tables) is made before any case counts the heap.
    static void SetUpTestSuite() {
        for (Kind kind : {Kind::kOrdinary, Kind::kDrain, Kind::kRecovery}) PlainTriggerCallCodes(kind);
    }
};

TEST_P(CallsFromCallback, FollowTheRule) {
    const Param& p = GetParam();
    const size_t heapBefore = HeapInUse();
    {
        CallingHost host(p.kind, &p.op->action);
        host.Run(p.op->restarts && p.outcome == Outcome::kWorks);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(host.triggered());
        const std::vector<Md5> every = EveryPicture();
        switch (p.outcome) {
            case Outcome::kWorks:
                EXPECT_EQ(1, host.actionResult());
                if (p.op->restarts) {
                    // Pictures of stream A up to the trigger (and the drained ones),
                    // then, from the restart, everything.
                    ASSERT_GE(host.pictures().size(), every.size());
                    const auto restart = host.pictures().end() - static_cast<long>(every.size());
                    EXPECT_GE(restart - host.pictures().begin(), static_cast<long>(kOrdinaryTrigger + 1));
                    const std::vector<Md5> a = Digests(TheStreams().referenceA, SIZE_MAX);
                    for (auto it = host.pictures().begin(); it != restart; ++it)
                        EXPECT_NE(a.end(), std::find(a.begin(), a.end(), *it)) << "picture " << it - host.pictures().begin();
                    EXPECT_EQ(std::vector<Md5>(restart, host.pictures().end()), every);
                } else {
                    EXPECT_EQ(host.pictures(), every);
                }
                if (std::string(p.op->name) == "Decode") {
                    EXPECT_TRUE(host.nestedDecodeTookUnit());
                }
                if (std::string(p.op->name) == "SetFrameCallback") {
                    EXPECT_GT(host.switchedCallbacks(), 0);
                }
                EXPECT_EQ(Without(host.codesInside(), H265DEC_ERROR_REFUSED_IN_CALLBACK), host.codesInside());
                break;
            case Outcome::kRefused: {
                EXPECT_EQ(0, host.actionResult());
                // Every picture comes, in order: the delivery went on as if no call was made.
                EXPECT_EQ(host.pictures(), every);
                ASSERT_FALSE(host.codesInside().empty());
                EXPECT_EQ(uint32_t{H265DEC_ERROR_REFUSED_IN_CALLBACK}, host.codesInside().back());
                // The outer call: its own codes and the refusal, no other.
                const std::vector<uint32_t>& outer = host.triggerCallCodes();
                EXPECT_NE(outer.end(), std::find(outer.begin(), outer.end(), uint32_t{H265DEC_ERROR_REFUSED_IN_CALLBACK}));
                EXPECT_EQ(Without(outer, H265DEC_ERROR_REFUSED_IN_CALLBACK), PlainTriggerCallCodes(p.kind));
                break;
            }
            case Outcome::kDeferred: {
                // The trigger picture was the last; the object is gone with its memory.
                EXPECT_EQ(0, host.callbacksAfterAction());
                const size_t seen = host.pictures().size();
                EXPECT_EQ(host.pictures(), std::vector<Md5>(every.begin(), every.begin() + static_cast<long>(seen)));
                break;
            }
        }
    }
    EXPECT_EQ(heapBefore, HeapInUse());
}

INSTANTIATE_TEST_SUITE_P(Table, CallsFromCallback, testing::ValuesIn(AllParams()), ParamName);

}  // namespace
}  // namespace test
}  // namespace h265dec
