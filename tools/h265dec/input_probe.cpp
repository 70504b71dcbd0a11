#include "input_probe.h"

#include <cstring>
#include <initializer_list>

namespace h265dec {
namespace host {
namespace {

bool StartsWith(const uint8_t* data, size_t size, const char* magic, size_t at = 0) {
    // Measured as a C string, so a signature must not contain a zero byte.
    const size_t n = std::strlen(magic);
    return size >= at + n && std::memcmp(data + at, magic, n) == 0;
}

// An H.265 VPS, SPS or PPS header: forbidden bit 0, layer 0, temporal id 0.
bool H265ParameterSet(const uint8_t* nal, size_t left) {
    if (left < 2 || (nal[0] & 0x80) != 0) return false;
    // Bytes 0x40 0x01 give type 32 (VPS), layer 0 and a last field of 1, which is the temporal id
    // plus one.
    const unsigned type = (nal[0] >> 1) & 0x3F;
    const unsigned layer = ((nal[0] & 1u) << 5) | (nal[1] >> 3);
    return type >= 32 && type <= 34 && layer == 0 && (nal[1] & 7) == 1;
}

// A NAL unit header that H.265 defines: forbidden bit 0, layer 0, a
// temporal id, a type that is not reserved.
bool H265NalHeader(const uint8_t* nal, size_t left) {
    if (left < 2 || (nal[0] & 0x80) != 0 || (nal[1] & 7) == 0) return false;
    const unsigned type = (nal[0] >> 1) & 0x3F;
    const unsigned layer = ((nal[0] & 1u) << 5) | (nal[1] >> 3);
    const bool defined = type <= 9 || (type >= 16 && type <= 21) || (type >= 32 && type <= 40);
    return defined && layer == 0;
}

// An H.264 SPS header followed by a profile_idc that H.264 defines.
bool H264Sps(const uint8_t* nal, size_t left) {
    if (left < 2 || (nal[0] & 0x80) != 0 || (nal[0] & 0x1F) != 7 || (nal[0] & 0x60) == 0)
        return false;
    static const uint8_t kProfiles[] = {66, 77, 88, 100, 110, 122, 244, 44, 83, 86, 118, 128};
    for (uint8_t p : kProfiles) {
        if (nal[1] == p) return true;
    }
    return false;
}

// True when a start code is followed by a NAL unit header that `header`
// accepts.
bool AnyNalUnit(const uint8_t* data, size_t size, bool (*header)(const uint8_t*, size_t)) {
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && header(data + i + 3, size - i - 3))
            return true;
    }
    return false;
}

}  // namespace

bool ShowsH265(const uint8_t* data, size_t size) {
    return AnyNalUnit(data, size, H265ParameterSet);
}

bool HasH265NalUnit(const uint8_t* data, size_t size) {
    return AnyNalUnit(data, size, H265NalHeader);
}

const char* ContainerName(const uint8_t* data, size_t size) {
    if (StartsWith(data, size, "\x1A\x45\xDF\xA3")) return "a Matroska or WebM file";
    for (const char* box : {"ftyp", "moov", "mdat", "free", "wide", "skip"}) {
        if (StartsWith(data, size, box, 4)) return "an MP4 or MOV file";
    }
    // Sync bytes 188 bytes apart; Blu-ray's variant puts 4 bytes before each.
    for (const size_t at : {size_t{0}, size_t{4}}) {
        const size_t packet = 188 + at;
        bool synced = size > at + packet;
        for (size_t i = at; synced && i < size && i <= at + 4 * packet; i += packet)
            synced = data[i] == 0x47;
        if (synced) return "an MPEG-TS file";
    }
    return nullptr;
}

const char* NotH265(const uint8_t* data, size_t size) {
    if (size == 0) return "an empty input";
    if (StartsWith(data, size, "YUV4MPEG2")) return "a Y4M file";
    if (StartsWith(data, size, "DKIF")) return "an IVF file";
    if (const char* container = ContainerName(data, size)) return container;
    // H.264 only when its SPS shows and no H.265 parameter set does.
    bool h264 = false;
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const uint8_t* nal = data + i + 3;
        const size_t left = size - i - 3;
        if (H265ParameterSet(nal, left)) return nullptr;
        h264 = h264 || H264Sps(nal, left);
    }
    if (h264) return "an H.264 Annex B stream";
    return HasH265NalUnit(data, size) ? nullptr : "data without an H.265 NAL unit";
}

}  // namespace host
}  // namespace h265dec
