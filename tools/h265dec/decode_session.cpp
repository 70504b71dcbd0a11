#include "decode_session.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "bitstream/nal_reader.h"
#include "bitstream/sps_reader.h"
#include "error_names.h"
#include "messages.h"

namespace h265dec {
namespace host {
namespace {

// The picture size of the last layer-0 SPS in a unit that can be read.
bool UnitPictureSize(const AccessUnit& unit, uint32_t* width, uint32_t* height) {
    if (std::find(unit.nalTypes.begin(), unit.nalTypes.end(), kNalSps) == unit.nalTypes.end())
        return false;
    bool found = false;
    NalReader reader(unit.data.data(), unit.data.size());
    NalUnit nal;
    while (reader.Next(&nal)) {
        if (nal.type != kNalSps) continue;
        SequenceInfo info;
        if (ParseSps(unit.data.data() + nal.payloadOffset, nal.payloadSize, &info) !=
            ParseStatus::kOk)
            continue;
        *width = info.Width();
        *height = info.Height();
        found = true;
    }
    return found;
}

std::string UnitName(const PictureInfo* info) {
    if (info == nullptr || info->value == H265DEC_VALUE_UNSET) return "access unit unknown";
    return "access unit " + std::to_string(info->value);
}

const char* HashName(int32_t kind) {
    switch (kind) {
        case 1: return "MD5";
        case 2: return "CRC";
        case 3: return "checksum";
        default: return "picture";
    }
}

}  // namespace

DecodeSession::DecodeSession(VCodec* codec, std::vector<std::unique_ptr<PictureWriter>> writers,
                             const SessionSettings& settings)
    : codec_(codec),
      writers_(std::move(writers)),
      settings_(settings),
      start_(Clock::now()),
      clock_(settings.timeBaseNum, settings.timeBaseDen, settings.start) {
    progress_ = isatty(STDERR_FILENO) == 1 && !Quiet();
}

void DecodeSession::OnFrame(void* user, uint8_t* frame, int32_t size, uint32_t, float) {
    static_cast<DecodeSession*>(user)->Deliver(frame, size);
}

bool DecodeSession::DecodeUnit(const AccessUnit& au, int64_t timestamp) {
    const uint64_t index = units_++;
    if (timestamp != INT64_MIN) timestamps_[index] = timestamp;
    if (au.data.size() > static_cast<size_t>(INT32_MAX)) {
        NoteFailure(index, "access unit larger than 2 GiB, skipped");
        return !stopped_;
    }
    UnitPictureSize(au, &streamWidth_, &streamHeight_);
    const bool hasSlices =
        std::any_of(au.nalTypes.begin(), au.nalTypes.end(), [](uint32_t t) { return t < 32; });
    if (stopped_ || enough_) return false;
    const uint32_t tag = au.hasParameterSets ? 0 : NextTag();
    std::vector<uint32_t> expected;
    // The frame phase finds nothing left after parameter sets alone.
    if (tag == 0 && !hasSlices) expected.push_back(H265DEC_ERROR_SHORT_DATA);
    uint32_t before = flags_;
    int32_t ok = Decode(au, index, tag);
    AddedErrors codes = CallCodes(before);
    if (ok == 0 && tag == 0 && HoldsCode(codes, H265DEC_ERROR_SIZE_CHANGE) && !stopped_) {
        // The header phase refuses a new picture size; the frame phase
        // makes the recovery, so the same unit goes again with a tag.
        before = flags_;
        ok = Decode(au, index, NextTag());
        const AddedErrors retry = CallCodes(before);
        if (ok != 0) {
            ++sizeChanges_;
            expected.push_back(H265DEC_ERROR_SIZE_CHANGE);
        }
        codes.choices.insert(codes.choices.end(), retry.choices.begin(), retry.choices.end());
        codes.unexplained |= retry.unexplained;
    }
    Account(index, codes, expected);
    if (ok == 0) {
        NoteFailure(index, "decoding failed");
    } else if (tag != 0 && au.data.size() <= 4) {
        // Refused without failing; the word may already hold the code.
        NoteFailure(index, "too short to hold a picture");
    }
    ShowProgress(false);
    return !stopped_ && !enough_;
}

uint64_t DecodeSession::MaxUnitBytes() const {
    return MaxAccessUnitBytes(settings_.capacity != 0 ? settings_.capacity : H265DEC_CAPACITY_MAX);
}

void DecodeSession::RefuseOversized(uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        EndProgressLine();
        Error("access unit %llu: more than %llu bytes before the next one, more than a picture "
              "of %u luma samples can take: skipped",
              static_cast<unsigned long long>(units_++),
              static_cast<unsigned long long>(MaxUnitBytes()), settings_.capacity);
    }
    oversized_ += count;
}

int32_t DecodeSession::Decode(const AccessUnit& au, uint64_t unit, uint32_t tag) {
    // The unit's index travels with its picture; a module without the key
    // names no unit.
    auto value = static_cast<int64_t>(unit);
    codec_->Control(H265DEC_KEY_UNIT_VALUE, reinterpret_cast<int32_t*>(&value), 0);
    return codec_->Decode(au.data.data(), static_cast<int32_t>(au.data.size()), tag, 0);
}

void DecodeSession::Drain(uint64_t unit) {
    if (stopped_ || enough_) return;
    auto value = static_cast<int32_t>(NextTag());
    const uint32_t before = flags_;
    if (codec_->Control(H265DEC_KEY_DRAIN, &value, 0) == 0 && !drainRefused_) {
        drainRefused_ = true;
        Error("the module does not drain: pictures it still holds are lost");
    }
    Account(unit, CallCodes(before), {});
}

int DecodeSession::Finish(bool interrupted) {
    for (auto& w : writers_) {
        const PictureWriter::Status status = w->Finish();
        if (status != PictureWriter::Status::kOk && !stopped_) Stop(status, w->error());
    }
    ShowProgress(true);
    FlushRepeats();
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    if (interrupted) Error("interrupted: what was decoded is written");
    Note("%llu pictures from %llu access units in %.3f s (%.1f pictures/s)",
         static_cast<unsigned long long>(written_), static_cast<unsigned long long>(units_),
         seconds, seconds > 0 ? static_cast<double>(delivered_) / seconds : 0.0);
    if (settings_.skip > 0 && delivered_ <= settings_.skip && !interrupted && !readerGone_) {
        Note("--skip %llu: the stream has %llu picture(s), none written",
             static_cast<unsigned long long>(settings_.skip),
             static_cast<unsigned long long>(delivered_));
    } else if (settings_.countsAsked && delivered_ > written_) {
        Note("%llu more decoded and not written (--skip, --frames)",
             static_cast<unsigned long long>(delivered_ - written_));
    }
    const std::string names = FlagNames();
    if (flags_ != 0) Note("error flags 0x%X: %s", flags_, names.c_str());
    if (sizeChanges_ > 0) Note("%u size change(s), each recovered", sizeChanges_);
    if (damaged_ > 0)
        Error("%llu damaged picture(s)", static_cast<unsigned long long>(damaged_));
    if (settings_.verify && hashed_ == 0 && delivered_ > 0) {
        Note("--verify: no picture carried a decoded picture hash, so none was checked");
    } else if (settings_.verify) {
        Note("verify: %llu of %llu pictures carried a hash: %llu matched, %llu differed",
             static_cast<unsigned long long>(hashed_), static_cast<unsigned long long>(delivered_),
             static_cast<unsigned long long>(hashed_ - hashMismatches_),
             static_cast<unsigned long long>(hashMismatches_));
    }
    if (failures_ > 0)
        Error("%llu decode call(s) failed", static_cast<unsigned long long>(failures_));
    if (stopped_ && !readerGone_) return kExitUsage;
    if (units_ == 0) {
        Error("no H.265 NAL units in the input");
        return kExitDecodeErrors;
    }
    const bool faults = unexpected_ != 0 || failures_ > 0 || oversized_ > 0 || badPictures_ > 0 ||
                        hashMismatches_ > 0;
    return faults ? kExitDecodeErrors : kExitOk;
}

uint32_t DecodeSession::NextTag() {
    if (nextTag_ == 0) nextTag_ = 1;  // 0 is the parameter-set tag
    return nextTag_++;
}

void DecodeSession::Deliver(uint8_t* frame, int32_t size) {
    if (stopped_ || enough_) return;
    try {
        int32_t width = 0;
        int32_t height = 0;
        codec_->Control(H265DEC_KEY_PICTURE_WIDTH, &width, 0);
        codec_->Control(H265DEC_KEY_PICTURE_HEIGHT, &height, 0);
        PictureInfo info{};
        info.size = sizeof info;
        const bool facts = infoKey_ &&
                           codec_->Control(H265DEC_KEY_PICTURE_INFO, reinterpret_cast<int32_t*>(&info), 0) != 0;
        if (!facts && delivered_ == 0) infoKey_ = false;  // a module without picture facts
        // A native picture's layout follows its format, which the record tells.
        PlaneFormat format;
        format.native = settings_.nativeFormat;
        format.chromaFormat = info.chromaFormat;
        format.bitDepth = info.bitDepthLuma;
        Picture picture;
        const bool made = (facts || !format.native) &&
                          MakePicture(frame, static_cast<size_t>(std::max(size, 0)), width, height, format, &picture);
        // The module's frameSize: w*h*3/2 in I420, the planes' bytes in a native format.
        const int64_t expected = !made ? -1
                                 : format.native ? static_cast<int64_t>(picture.LumaSize() + 2 * picture.ChromaSize())
                                                 : static_cast<int64_t>(width) * height * 3 / 2;
        if (size <= 0 || expected != size) {
            if (badPictures_++ == 0)
                Error("picture %llu: %d bytes do not hold a %dx%d picture; skipped",
                      static_cast<unsigned long long>(delivered_), size, width, height);
            return;
        }
        if (facts) picture.info = &info;
        picture.index = delivered_++;
        picture.rate = VuiFrameRate(picture.info);
        if (!picture.rate.known()) picture.rate = settings_.containerRate;
        rate_ = picture.rate;
        int64_t timestamp = INT64_MIN;
        if (picture.info != nullptr && picture.info->value >= 0) {
            const auto unit = timestamps_.find(static_cast<uint64_t>(picture.info->value));
            if (unit != timestamps_.end()) {
                timestamp = unit->second;
                timestamps_.erase(unit);
            }
        }
        picture.pts = clock_.Next(timestamp, picture.rate);
        refused_ = false;
        CheckPicture(picture);
        if (picture.index < settings_.skip) return;
        for (auto& w : writers_) {
            const PictureWriter::Status status = w->Write(picture);
            if (status != PictureWriter::Status::kOk) {
                Stop(status, w->error());
                return;
            }
        }
        // A pipe reader sees each picture as soon as it is decoded.
        if (std::fflush(stdout) != 0) {
            Stop(errno == EPIPE ? PictureWriter::Status::kClosed : PictureWriter::Status::kIoError,
                 std::string("cannot write standard output: ") + std::strerror(errno));
            return;
        }
        if (++written_ >= settings_.frames) enough_ = true;
    } catch (const std::bad_alloc&) {
        Stop(PictureWriter::Status::kIoError, "out of memory");
    }
}

// Names a damaged picture and a picture whose hash differs, each with the
// unit it came from.
void DecodeSession::CheckPicture(const Picture& picture) {
    const PictureInfo* info = picture.info;
    if (info == nullptr) return;
    const auto index = static_cast<unsigned long long>(picture.index);
    if (info->damaged != 0) {
        ++damaged_;
        EndProgressLine();
        Error("picture %llu (%s): %s", index, UnitName(info).c_str(),
              info->damaged == H265DEC_DAMAGED_BY_REFERENCE ? "predicted from a damaged picture"
                                                            : "damaged");
    }
    if (!settings_.verify || info->hashCheck == H265DEC_HASH_NONE) return;
    ++hashed_;
    if (info->hashCheck == H265DEC_HASH_MISMATCHED) {
        ++hashMismatches_;
        EndProgressLine();
        Error("picture %llu (%s): its %s hash differs", index, UnitName(info).c_str(),
              HashName(info->hashKind));
    }
}

// A reader that closed its pipe ends the run as `cat` would end it: what
// was written stays, and nothing is said.
void DecodeSession::Stop(PictureWriter::Status status, const std::string& why) {
    if (stopped_) return;
    stopped_ = true;
    readerGone_ = status == PictureWriter::Status::kClosed;
    if (!readerGone_) Error("%s", why.c_str());
}

// The codes the last call recorded: key 269's list, each code exactly, where
// the module serves it; else read out of key 263's word or the error word's
// new bits, where codes that share bits may tie.
AddedErrors DecodeSession::CallCodes(uint32_t wordBefore) {
    int32_t word = 0;
    if (codec_->Control(H265DEC_KEY_ERROR_FLAGS, &word, 0) != 0)
        flags_ = static_cast<uint32_t>(word);
    ::CallCodes list{};
    if (listKey_ && codec_->Control(H265DEC_KEY_CALL_CODES, reinterpret_cast<int32_t*>(&list), 0) != 0)
        return NameCodes(list.codes, std::min<uint32_t>(list.count, H265DEC_CALL_CODES_MAX));
    listKey_ = false;
    int32_t call = 0;
    if (callKey_ && codec_->Control(H265DEC_KEY_CALL_ERRORS, &call, 0) != 0)
        return ReadAddedErrors(0, static_cast<uint32_t>(call));
    callKey_ = false;
    return ReadAddedErrors(wordBefore, flags_);
}

// Names each code of one call, the first time it comes; codes in `expected`
// came from events the host handled and are no stream error.
void DecodeSession::Account(uint64_t unit, const AddedErrors& read,
                            const std::vector<uint32_t>& expected) {
    unexpected_ |= read.unexplained;
    unknownBits_ |= read.unexplained;
    for (const auto& choice : read.choices) {
        const uint32_t code = choice.front()->code;
        const bool handled = choice.size() == 1 &&
                             std::find(expected.begin(), expected.end(), code) != expected.end();
        if (!handled) unexpected_ |= code;
        // A sequence refused for its size or for the memory of its buffers.
        const bool refusal =
            code == H265DEC_ERROR_PICTURE_TOO_LARGE || code == H265DEC_ERROR_NO_MEMORY;
        if (choice.size() == 1 && refusal) refused_ = true;
        Seen seen;
        seen.name = ChoiceName(choice);
        if (std::any_of(seen_.begin(), seen_.end(),
                        [&](const Seen& s) { return s.name == seen.name; }))
            continue;
        if (handled) {
            seen.note = code == H265DEC_ERROR_SIZE_CHANGE ? "recovered"
                                                          : "expected after parameter sets alone";
            seen_.push_back(seen);
            continue;
        }
        // A refused sequence leaves the decoder without buffers for its
        // pictures: that follows from the refusal already named.
        if (refused_ && choice.size() == 1 &&
            (code == H265DEC_ERROR_NO_BUFFERS || code == H265DEC_ERROR_NO_INSTANCE ||
             code == H265DEC_ERROR_BUFFERS_TOO_SMALL)) {
            seen.note = "after the refused picture";
            seen_.push_back(seen);
            continue;
        }
        seen_.push_back(seen);
        // With picture facts each damaged picture is named with its own
        // unit; the call that reports it may be a later one.
        if (choice.front()->code == H265DEC_ERROR_DAMAGED_STREAM && infoKey_ && delivered_ > 0)
            continue;
        EndProgressLine();
        if (choice.size() == 1) {
            Error("access unit %llu: %s (0x%X %s)", static_cast<unsigned long long>(unit),
                  choice.front()->text, code, choice.front()->name);
            if (code == H265DEC_ERROR_PICTURE_TOO_LARGE) NoteRefusedSize(unit);
        } else {
            Error("access unit %llu: one of %s", static_cast<unsigned long long>(unit),
                  seen.name.c_str());
        }
    }
}

// A picture above the capacity: the stream's size and what would take it.
void DecodeSession::NoteRefusedSize(uint64_t unit) {
    if (streamWidth_ == 0) return;
    const uint64_t samples = uint64_t{streamWidth_} * streamHeight_;
    EndProgressLine();
    if (samples <= H265DEC_CAPACITY_MAX && samples > settings_.capacity) {
        Error("access unit %llu: the stream's pictures are %ux%u (%llu luma samples), above "
              "the %u this decoder was given: --max-luma-samples %llu or more decodes them",
              static_cast<unsigned long long>(unit), streamWidth_, streamHeight_,
              static_cast<unsigned long long>(samples), settings_.capacity,
              static_cast<unsigned long long>(samples));
    } else {
        Error("access unit %llu: the stream's pictures are %ux%u (%llu luma samples)",
              static_cast<unsigned long long>(unit), streamWidth_, streamHeight_,
              static_cast<unsigned long long>(samples));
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

// As dav1d shows it: pictures (of how many, when the input says), the
// speed, and how much faster than real time at the stream's frame rate.
void DecodeSession::ShowProgress(bool last) {
    if (!progress_) return;
    const auto now = Clock::now();
    if (last) {
        EndProgressLine();
        return;
    }
    if (delivered_ == 0 || now - lastProgress_ < std::chrono::milliseconds(250)) return;
    lastProgress_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double speed = seconds > 0 ? static_cast<double>(delivered_) / seconds : 0.0;
    const auto done = static_cast<unsigned long long>(delivered_);
    char count[64];
    if (settings_.pictures > 0) {
        std::snprintf(count, sizeof count, "%llu/%llu pictures (%.0f%%)", done,
                      static_cast<unsigned long long>(settings_.pictures),
                      100.0 * static_cast<double>(delivered_) /
                          static_cast<double>(settings_.pictures));
    } else if (settings_.inputSize > 0) {
        std::snprintf(count, sizeof count, "%llu pictures (%.0f%% of the input)", done,
                      100.0 * static_cast<double>(bytesRead_) /
                          static_cast<double>(settings_.inputSize));
    } else {
        std::snprintf(count, sizeof count, "%llu pictures", done);
    }
    char rate[64] = "";
    if (rate_.known()) {
        const double fps = rate_.PerSecond();
        std::snprintf(rate, sizeof rate, "/%.2f pictures/s (%.2fx)", fps, speed / fps);
    } else {
        std::snprintf(rate, sizeof rate, " pictures/s");
    }
    std::fprintf(stderr, "\rh265dec: decoded %s - %.1f%s \033[K", count, speed, rate);
    progressShown_ = true;
}

void DecodeSession::EndProgressLine() {
    if (!progressShown_) return;
    std::fputs("\r\033[K", stderr);
    progressShown_ = false;
}

}  // namespace host
}  // namespace h265dec
