// An Annex B stream, split into access units as its bytes arrive: a unit is
// handed out as soon as the next one has begun, so a live input is decoded
// while it comes.
#include <cerrno>
#include <cstring>
#include <utility>

#include "unit_source.h"

namespace h265dec {
namespace host {
namespace {

class AnnexBSource : public UnitSource {
public:
    AnnexBSource(Input* in, std::vector<uint8_t> chunk, size_t have)
        : in_(in), chunk_(std::move(chunk)), pending_(have) {}

    bool Next(AccessUnit* unit, int64_t* timestamp) override {
        *timestamp = kNoTimestamp;
        for (;;) {
            if (Interrupted()) return false;
            if (splitter_.Pop(unit)) return true;
            if (finished_) return false;
            long got = static_cast<long>(pending_);
            pending_ = 0;
            if (got == 0) got = in_->Read(chunk_.data(), chunk_.size());
            if (got < 0) {
                if (!Interrupted())
                    error_ = "cannot read " + in_->name() + ": " + std::strerror(errno);
                return false;
            }
            if (got == 0) {
                splitter_.Finish();
                finished_ = true;
                continue;
            }
            bytesRead_ += static_cast<uint64_t>(got);
            splitter_.Push(chunk_.data(), static_cast<size_t>(got));
        }
    }

    uint64_t BytesRead() const override { return bytesRead_; }
    void LimitUnitBytes(uint64_t maxBytes) override { splitter_.LimitUnitBytes(maxBytes); }
    uint64_t TakeOversized() override { return splitter_.TakeOversized(); }

private:
    Input* in_;
    std::vector<uint8_t> chunk_;
    size_t pending_;  // the probe's bytes, not yet pushed
    AnnexBSplitter splitter_;
    uint64_t bytesRead_ = 0;
    bool finished_ = false;
};

}  // namespace

std::unique_ptr<UnitSource> MakeAnnexBSource(Input* in, std::vector<uint8_t> chunk, size_t have) {
    return std::make_unique<AnnexBSource>(in, std::move(chunk), have);
}

}  // namespace host
}  // namespace h265dec
