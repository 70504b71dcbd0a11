#include "engine/engine_instance.h"

#include <cstring>

#include "engine/compat/frame_flags.h"
#include "engine/output_layout.h"
#include "engine/picture_convert.h"
#include "engine/frame_damage.h"
#include "engine/picture_hash.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

namespace h265dec {
namespace {

// One band of rows of the picture being converted.
struct ConvertJob {
    const SourcePicture* source;
    const I420Target* target;
    int bands;
};

int ConvertBand(AVCodecContext* /*context*/, void* arg, int band, int /*thread*/) {
    const auto& job = *static_cast<const ConvertJob*>(arg);
    // Even band starts keep the chroma rows of 4:2:0 and 4:2:2 whole.
    const int height = job.source->height;
    const int first = height * band / job.bands & ~1;
    const int last = band + 1 == job.bands ? height : height * (band + 1) / job.bands & ~1;
    if (last > first) {
        SourcePicture part = *job.source;
        part.cropTop += first;
        part.height = last - first;
        I420Target to = *job.target;
        to.planes[0] += to.strides[0] * static_cast<size_t>(first);
        to.planes[1] += to.strides[1] * static_cast<size_t>(first / 2);
        to.planes[2] += to.strides[2] * static_cast<size_t>(first / 2);
        ConvertToI420(part, to);
    }
    return 0;
}

// The decoded picture as the conversion reads it, cropped; a code when
// libavcodec handed out a format or size the conversion cannot take.
uint32_t DescribeSource(const AVFrame& frame, SourcePicture* source) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    if (desc == nullptr || (desc->flags & AV_PIX_FMT_FLAG_BE) != 0 ||
        (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0 || desc->comp[0].depth < 8 ||
        desc->comp[0].depth > 16 || desc->log2_chroma_w > 1 || desc->log2_chroma_h > desc->log2_chroma_w) {
        return kErrorUnsupportedStream;
    }
    const size_t cropX = frame.crop_left + frame.crop_right;
    const size_t cropY = frame.crop_top + frame.crop_bottom;
    if (frame.width <= 0 || frame.height <= 0 || cropX >= static_cast<size_t>(frame.width) ||
        cropY >= static_cast<size_t>(frame.height)) {
        return kErrorDamagedStream;
    }
    *source = SourcePicture{};
    source->planeCount = desc->nb_components >= 3 ? 3 : 1;
    for (int i = 0; i < source->planeCount; ++i) {
        source->planes[i] = frame.data[i];
        source->strides[i] = frame.linesize[i];
    }
    source->chromaShiftX = desc->log2_chroma_w;
    source->chromaShiftY = desc->log2_chroma_h;
    source->bitDepth = desc->comp[0].depth;
    source->cropLeft = static_cast<int>(frame.crop_left);
    source->cropTop = static_cast<int>(frame.crop_top);
    source->width = static_cast<int>(static_cast<size_t>(frame.width) - cropX);
    source->height = static_cast<int>(static_cast<size_t>(frame.height) - cropY);
    return kEngineOk;
}

// Widths and heights in samples, strides in bytes; a 4:0:0 picture in its
// own format has no chroma planes (their addresses those of its buffer 0).
void DescribePicture(const OutputBufferDesc& output, uint32_t width, uint32_t height, const OutputLayout& layout,
                     DisplayedPicture* picture) {
    const bool chroma = layout.planes > 1;
    picture->yAddress = output.buffers[0];
    picture->uAddress = chroma ? output.buffers[1] : output.buffers[0];
    picture->vAddress = chroma ? output.buffers[2] : output.buffers[0];
    picture->yWidth = width;
    picture->yHeight = height;
    picture->yStride = layout.stride;
    picture->uWidth = picture->vWidth = layout.chromaWidth;
    picture->uHeight = picture->vHeight = layout.chromaHeight;
    picture->uStride = picture->vStride = layout.chromaStride;
}

}  // namespace

uint32_t EngineInstance::DrainOne(const EngineDecodeRequest& request, EngineDecodeResult* result) {
    if (uint32_t error = CheckOutputBuffers(request.output)) {
        EndDrain();
        return error;
    }
    // A held picture that fails (its decoding, or its way out) is damage,
    // and those after it still come: the drain ends only where libavcodec
    // says the stream does. Bounded against a decoder that never says so.
    constexpr uint32_t kMaxTries = 1024;
    uint32_t error = drainDamage_;
    drainDamage_ = kEngineOk;
    // A decoder never opened holds nothing.
    for (uint32_t tries = 0; context_ != nullptr && tries < kMaxTries; ++tries) {
        const int ret = NextPicture();
        // libavcodec 7.1 decodes a unit still pending at the drain request
        // when asked for a picture, and says "again" when it gave none.
        if (ret == AVERROR(EAGAIN)) continue;
        if (ret == AVERROR_EOF) break;
        uint32_t pictureError = ret < 0 ? DecoderError(ret) : WriteFrame(request.output, result);
        if (uint32_t refusal = pool_.TakeRefusal()) pictureError = refusal;
        if (error == kEngineOk) error = pictureError;
        if (result->outputPresent == 1) break;
    }
    if (result->outputPresent != 1) EndDrain();
    // Frame threads may log after the picture request that sent their unit.
    if (TakeLoggedErrors() && error == kEngineOk) error = kErrorDamagedStream;
    // What an allocation of libavcodec's that failed made of a picture.
    if (TakeAllocationFailures() && (error == kEngineOk || error == kErrorDamagedStream)) {
        error = kErrorEngineNoMemory;
    }
    return error;
}

void EngineInstance::EndDrain() {
    // Whatever is still held goes; the decoder starts afresh at the next
    // IRAP picture, keeping its parameter sets.
    if (context_ != nullptr) avcodec_flush_buffers(context_);
    queue_.Clear();
    draining_ = false;
    drainDamage_ = kEngineOk;
}

int EngineInstance::NextPicture() {
    if (queue_.empty()) return avcodec_receive_frame(context_, frame_);
    queue_.Pop(frame_);
    return 0;
}

uint32_t EngineInstance::ReceivePicture(const OutputBufferDesc& output, EngineDecodeResult* result) {
    int ret = NextPicture();
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return kEngineOk;
    if (ret < 0) return DecoderError(ret);
    return WriteFrame(output, result);
}

uint32_t EngineInstance::DecoderError(int ret) {
    if (ret != AVERROR(ENOMEM)) return kErrorDamagedStream;
    // One refused for its size is no shortage of memory.
    return pool_.TakeSizeRefusal() ? kErrorBuffersTooSmall : kErrorEngineNoMemory;
}

uint32_t EngineInstance::WriteFrame(const OutputBufferDesc& output, EngineDecodeResult* result) {
    struct FrameRelease {
        AVFrame* frame;
        ~FrameRelease() { av_frame_unref(frame); }
    } release{frame_};

    SourcePicture source;
    if (uint32_t error = DescribeSource(*frame_, &source)) return error;
    const auto width = static_cast<uint32_t>(source.width);
    const auto height = static_cast<uint32_t>(source.height);
    const int chromaFormat = source.planeCount < 3 ? 0 : source.chromaShiftY == 1 ? 1 : source.chromaShiftX == 1 ? 2 : 3;
    const OutputFormat format = FormatOf(static_cast<uint32_t>(chromaFormat), static_cast<uint32_t>(source.bitDepth));
    const OutputLayout layout = OutputLayout::For(displayWidth_, width, height, format);
    // Never write past what the request offers.
    if (!layout.FitsIn(output)) return kErrorBuffersTooSmall;
    const I420Target target{{output.buffers[0], output.buffers[1], output.buffers[2]},
                            {layout.stride, layout.chromaStride, layout.chromaStride}};
    // 8-bit 4:2:0 is its own I420.
    if (format.native && (chromaFormat != 1 || source.bitDepth > 8)) {
        CopySamples(source, target);
    } else {
        Convert(source, target);
    }
    DescribePicture(output, width, height, layout, &result->picture);
    const UnitRecord* unit = units_.Find(frame_->pts);
    DescribeFacts(*frame_, unit, &result->facts);
    result->outputPresent = 1;
    if (unit != nullptr && unit->undecodable) return kErrorUnsupportedStream;  // tiles with WPP
    return result->facts.hashCheck == static_cast<uint8_t>(HashCheck::kMismatched) ? kErrorDamagedStream
                                                                                  : kEngineOk;
}

void EngineInstance::DescribeFacts(const AVFrame& frame, const UnitRecord* unit, PictureFacts* facts) const {
    *facts = PictureFacts{};
    if (unit != nullptr) {
        facts->unitTimestamp = unit->timestamp;
        if (unit->hasHash) {
            facts->hashKind = static_cast<uint8_t>(unit->hash.kind + 1);
            facts->hashCheck = static_cast<uint8_t>(CheckPictureHash(unit->hash, frame));
        }
        // A picture that differs from its unit's hash is damaged, and so is
        // one libavcodec cannot decode rightly. Where libavcodec keeps no
        // marks, what it logged about the unit tells.
        if (facts->hashCheck == static_cast<uint8_t>(HashCheck::kMismatched) || unit->undecodable ||
            (!KeepsDamageMarks() && logSink_.UnitDamaged(unit->ordinal))) {
            facts->damaged = kDamagedItself;
        }
    }
    // The marks: what it logged while it decoded the picture (a frame thread
    // that has not named its unit yet cannot mislead them), damage it did
    // not log, damage by reference.
    const FrameDamage marked = DamageOf(frame);
    if (facts->damaged == 0 && marked != FrameDamage::kNone) {
        facts->damaged = marked == FrameDamage::kOwn ? kDamagedItself : kDamagedByReference;
    }
    // The VUI as libavcodec read it; a sample aspect ratio or rate it did
    // not find is 0/1.
    if (frame.sample_aspect_ratio.num > 0 && frame.sample_aspect_ratio.den > 0) {
        facts->sarWidth = static_cast<uint16_t>(frame.sample_aspect_ratio.num);
        facts->sarHeight = static_cast<uint16_t>(frame.sample_aspect_ratio.den);
    }
    if (context_->framerate.num > 0 && context_->framerate.den > 0) {
        facts->frameRateNum = static_cast<uint32_t>(context_->framerate.num);
        facts->frameRateDen = static_cast<uint32_t>(context_->framerate.den);
    }
    facts->fullRange = frame.color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    facts->colourPrimaries = static_cast<uint8_t>(frame.color_primaries);
    facts->transferCharacteristics = static_cast<uint8_t>(frame.color_trc);
    facts->matrixCoefficients = static_cast<uint8_t>(frame.colorspace);

    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    const bool colour = desc->nb_components >= 3;
    facts->chromaFormat = !colour ? 0 : desc->log2_chroma_h == 1 ? 1 : desc->log2_chroma_w == 1 ? 2 : 3;
    facts->bitDepthLuma = static_cast<uint8_t>(desc->comp[0].depth);
    facts->bitDepthChroma = static_cast<uint8_t>(desc->comp[colour ? 1 : 0].depth);
    // libavcodec's locations count from "unspecified"; it gives one for 4:2:0 alone.
    facts->chromaSampleLocation =
        facts->chromaFormat != 1 ? -1
        : frame.chroma_location > AVCHROMA_LOC_UNSPECIFIED ? static_cast<int8_t>(frame.chroma_location - 1)
                                                           : 0;
    const FrameFlags flags = ReadFrameFlags(frame);
    facts->irap = flags.key ? 1 : 0;
    // libavcodec marks a picture as one field of the picture timing SEI.
    facts->picStruct = !flags.interlaced ? 0 : flags.topFieldFirst ? 1 : 2;
}

void EngineInstance::Convert(const SourcePicture& source, const I420Target& target) {
    if (SliceThreadsActive() && source.height >= 64) {
        // The slice threads idle between pictures; the copy out of the
        // decoder's picture, a sizeable share of each picture's time with
        // several threads, runs in bands over them.
        ConvertJob job{&source, &target, static_cast<int>(cores_)};
        context_->execute2(context_, ConvertBand, &job, nullptr, job.bands);
    } else {
        ConvertToI420(source, target);
    }
}

}  // namespace h265dec
