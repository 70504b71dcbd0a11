#include "decode_session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <utility>

#include "error_names.h"
#include "messages.h"

namespace h265dec {
namespace host {

DecodeSession::DecodeSession(VCodec* codec, std::vector<std::unique_ptr<PictureWriter>> writers)
    : codec_(codec), writers_(std::move(writers)), start_(Clock::now()) {
    progress_ = isatty(STDERR_FILENO) == 1;
}

void DecodeSession::OnFrame(void* user, uint8_t* frame, int32_t size, uint32_t, float) {
    static_cast<DecodeSession*>(user)->Deliver(frame, size);
}

bool DecodeSession::DecodeUnit(const AccessUnit& au) {
    const uint64_t index = units_++;
    if (au.data.size() > static_cast<size_t>(INT32_MAX)) {
        NoteFailure(index, "access unit larger than 2 GiB, skipped");
        return !stopped_;
    }
    const bool hasSlices =
        std::any_of(au.nalTypes.begin(), au.nalTypes.end(), [](uint32_t t) { return t < 32; });
    const auto size = static_cast<int32_t>(au.data.size());
    // The size-change recovery would drop what the decoder holds.
    if (sequences_.DrainBefore(au)) Drain(index);
    const uint32_t tag = au.hasParameterSets ? 0 : NextTag();
    const uint32_t before = flags_;
    uint32_t expected = 0;
    // The frame phase finds nothing left after parameter sets alone.
    if (tag == 0 && !hasSlices) expected |= H265DEC_ERROR_SHORT_DATA;
    int32_t ok = codec_->Decode(au.data.data(), size, tag, 0);
    ReadWord();
    const uint32_t sizeChange = H265DEC_ERROR_SIZE_CHANGE;
    if (ok == 0 && tag == 0 && (flags_ & sizeChange) == sizeChange && !stopped_) {
        // The header phase refuses a new picture size; the frame phase
        // makes the recovery, so the same unit goes again with a tag.
        ok = codec_->Decode(au.data.data(), size, NextTag(), 0);
        ReadWord();
        if (ok != 0) {
            ++sizeChanges_;
            expected |= sizeChange;
        }
    }
    Account(index, before, expected);
    if (ok == 0) {
        NoteFailure(index, "decoding failed");
    } else if (tag != 0 && size <= 4) {
        // Refused without failing; the word may already hold the code.
        NoteFailure(index, "too short to hold a picture");
    }
    ShowProgress(false);
    return !stopped_;
}

void DecodeSession::Drain(uint64_t unit) {
    if (stopped_) return;
    auto value = static_cast<int32_t>(NextTag());
    if (codec_->Control(H265DEC_KEY_DRAIN, &value, 0) == 0 && !drainRefused_) {
        drainRefused_ = true;
        Error("the module does not drain: pictures it still holds are lost");
    }
    const uint32_t before = flags_;
    ReadWord();
    Account(unit, before, 0);
}

int DecodeSession::Finish() {
    for (auto& w : writers_) {
        if (w->Finish() != PictureWriter::Status::kOk && !stopped_) Stop(w->error());
    }
    ShowProgress(true);
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    std::fprintf(stderr,
                 "h265dec: %llu pictures from %llu access units in %.3f s "
                 "(%.1f pictures/s)\n",
                 static_cast<unsigned long long>(pictures_),
                 static_cast<unsigned long long>(units_), seconds,
                 seconds > 0 ? static_cast<double>(pictures_) / seconds : 0.0);
    const std::string names = FlagNames();
    std::fprintf(stderr, "h265dec: error flags 0x%X%s%s\n", flags_, names.empty() ? "" : ": ",
                 names.c_str());
    if (sizeChanges_ > 0)
        std::fprintf(stderr, "h265dec: %u size change(s), each recovered\n", sizeChanges_);
    if (failures_ > 0)
        std::fprintf(stderr, "h265dec: %llu decode call(s) failed\n",
                     static_cast<unsigned long long>(failures_));
    if (stopped_) return kExitUsage;
    if (units_ == 0) {
        Error("no H.265 NAL units in the input");
        return kExitDecodeErrors;
    }
    return unexpected_ != 0 || failures_ > 0 || badPictures_ > 0 ? kExitDecodeErrors : kExitOk;
}

uint32_t DecodeSession::NextTag() {
    if (nextTag_ == 0) nextTag_ = 1;  // 0 is the parameter-set tag
    return nextTag_++;
}

void DecodeSession::Deliver(uint8_t* frame, int32_t size) {
    if (stopped_) return;
    try {
        int32_t width = 0;
        int32_t height = 0;
        codec_->Control(H265DEC_KEY_PICTURE_WIDTH, &width, 0);
        codec_->Control(H265DEC_KEY_PICTURE_HEIGHT, &height, 0);
        Picture picture;
        const int64_t expected = static_cast<int64_t>(width) * height * 3 / 2;
        if (size <= 0 || expected != size ||
            !MakePicture(frame, static_cast<size_t>(size), width, height, &picture)) {
            if (badPictures_++ == 0)
                Error("picture %llu: %d bytes do not hold a %dx%d picture; skipped",
                      static_cast<unsigned long long>(pictures_), size, width, height);
            return;
        }
        for (auto& w : writers_) {
            if (w->Write(picture) != PictureWriter::Status::kOk) {
                Stop(w->error());
                return;
            }
        }
        ++pictures_;
    } catch (const std::bad_alloc&) {
        Stop("out of memory");
    }
}

void DecodeSession::Stop(const std::string& why) {
    if (!stopped_) Error("%s", why.c_str());
    stopped_ = true;
}

void DecodeSession::ReadWord() {
    int32_t word = 0;
    if (codec_->Control(H265DEC_KEY_ERROR_FLAGS, &word, 0) != 0)
        flags_ = static_cast<uint32_t>(word);
}

// Names each code that one unit added to the word, once; bits in `expected`
// came from events the host handled and are no stream error.
void DecodeSession::Account(uint64_t unit, uint32_t before, uint32_t expected) {
    const uint32_t added = flags_ & ~before;
    if (added == 0) return;
    unexpected_ |= added & ~expected;
    const AddedErrors read = ReadAddedErrors(before, flags_);
    unknownBits_ |= read.unexplained;
    for (const auto& choice : read.choices) {
        Seen seen;
        seen.name = ChoiceName(choice);
        if (std::any_of(seen_.begin(), seen_.end(),
                        [&](const Seen& s) { return s.name == seen.name; }))
            continue;
        const uint32_t bits = choice.front()->code & added;
        if ((bits & ~expected) == 0) {
            seen.note = choice.front()->code == H265DEC_ERROR_SIZE_CHANGE
                            ? "recovered"
                            : "expected after parameter sets alone";
            seen_.push_back(seen);
            continue;
        }
        seen_.push_back(seen);
        EndProgressLine();
        if (choice.size() == 1) {
            Error("access unit %llu: %s (0x%X %s)", static_cast<unsigned long long>(unit),
                  choice.front()->text, choice.front()->code, choice.front()->name);
        } else {
            Error("access unit %llu: error bits 0x%X added: one of %s",
                  static_cast<unsigned long long>(unit), bits, seen.name.c_str());
        }
    }
}

std::string DecodeSession::FlagNames() const {
    std::string names;
    for (const Seen& e : seen_) {
        if (!names.empty()) names += " | ";
        names += e.name;
        if (!e.note.empty()) names += " (" + e.note + ")";
    }
    if (unknownBits_ != 0) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "unknown bits 0x%X", unknownBits_);
        names += std::string(names.empty() ? "" : " | ") + buf;
    }
    return names;
}

void DecodeSession::NoteFailure(uint64_t unit, const char* what) {
    ++failures_;
    if (failures_ <= kFailuresShown) {
        EndProgressLine();
        Error("access unit %llu: %s (error flags 0x%X)", static_cast<unsigned long long>(unit),
              what, flags_);
        if (failures_ == kFailuresShown) Error("further failures are only counted");
    }
}

void DecodeSession::ShowProgress(bool last) {
    if (!progress_) return;
    const auto now = Clock::now();
    if (last) {
        EndProgressLine();
        return;
    }
    if (now - lastProgress_ < std::chrono::milliseconds(250)) return;
    lastProgress_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    std::fprintf(stderr, "\rh265dec: %llu pictures, %.1f pictures/s ",
                 static_cast<unsigned long long>(pictures_),
                 seconds > 0 ? static_cast<double>(pictures_) / seconds : 0.0);
    progressShown_ = true;
}

void DecodeSession::EndProgressLine() {
    if (!progressShown_) return;
    std::fputs("\r\033[K", stderr);
    progressShown_ = false;
}

}  // namespace host
}  // namespace h265dec
