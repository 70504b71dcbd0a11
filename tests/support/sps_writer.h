// Test-side SPS writer: builds SPS NAL units bit by bit, so each case shows
// which field carries which value, and the SequenceInfo the defaults stand for.
#ifndef H265DEC_TESTS_SUPPORT_SPS_WRITER_H
#define H265DEC_TESTS_SUPPORT_SPS_WRITER_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/sps_reader.h"

namespace h265dec {
namespace test {

class BitWriter {
public:
    void U(unsigned n, uint64_t v) {
        for (unsigned i = n; i-- > 0;) Put(static_cast<unsigned>((v >> i) & 1));
    }
    void Flag(bool b) { Put(b ? 1 : 0); }
    // Takes 64-bit values so codes with 32 and more leading zeros can be written.
    void Ue(uint64_t v) {
        uint64_t code = v + 1;
        unsigned len = 0;
        while ((code >> len) > 1) ++len;
        U(len, 0);
        U(len + 1, code);
    }
    void Se(int64_t v) { Ue(v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v)); }
    // "0101 1": spaces are ignored.
    void Bits(const std::string& s) {
        for (char c : s) {
            if (c != ' ') Put(c == '1' ? 1 : 0);
        }
    }
    void TrailingBits() {
        Put(1);
        while (bits_ % 8 != 0) Put(0);
    }
    size_t bitCount() const { return bits_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    void Put(unsigned bit) {
        if (bits_ % 8 == 0) bytes_.push_back(0);
        if (bit) bytes_.back() = static_cast<uint8_t>(bytes_.back() | (0x80u >> (bits_ % 8)));
        ++bits_;
    }
    std::vector<uint8_t> bytes_;
    size_t bits_ = 0;
};

// Inserts emulation prevention bytes from byte `from` on (the NAL header is
// not escaped). rawEnd[i], when asked for, is the escaped length once
// unescaped byte i is in.
inline std::vector<uint8_t> Escape(const std::vector<uint8_t>& rbsp, size_t from,
                            std::vector<size_t>* rawEnd = nullptr) {
    std::vector<uint8_t> out;
    unsigned zeros = 0;
    for (size_t i = 0; i < rbsp.size(); ++i) {
        uint8_t b = rbsp[i];
        if (i >= from) {
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            zeros = b == 0 ? zeros + 1 : 0;
        }
        out.push_back(b);
        if (rawEnd) rawEnd->push_back(out.size());
    }
    return out;
}

// Copies `size` bytes into a heap block of exactly that size, so the address
// sanitizer sees any read beyond it.
inline std::unique_ptr<uint8_t[]> ExactCopy(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(copy.get(), data, size);
    return copy;
}

struct Ordering {
    uint64_t maxDecPicBufferingMinus1;
    uint64_t maxNumReorderPics;
    uint64_t maxLatencyIncreasePlus1;
};

struct SubLayer {
    bool profilePresent;
    bool levelPresent;
};

// One SPS, field by field, in bitstream order. Defaults: 64x64 4:2:0 8-bit,
// CTB 64, min CB 8, one sub-layer.
struct SpsFields {
    uint16_t nalHeader = 0x4201;  // type 33, layer 0, temporal id 0
    uint32_t vpsId = 0;
    uint32_t maxSubLayersMinus1 = 0;
    bool temporalIdNesting = true;
    uint32_t profileIdc = 1;
    // Skipped by the reader; nonzero so a reader off by a few bits shows.
    uint32_t compatFlags = 0x60000000;
    uint64_t constraintBits = 0x5a5a5a5a5a5ull;  // progressive ... inbld, 48 bits
    uint32_t levelIdc = 93;
    std::vector<SubLayer> subLayers;  // maxSubLayersMinus1 entries
    uint64_t spsId = 0;
    uint64_t chromaFormatIdc = 1;
    bool separatePlanes = false;
    uint64_t width = 64;
    uint64_t height = 64;
    bool window = false;
    uint64_t winLeft = 0, winRight = 0, winTop = 0, winBottom = 0;
    uint64_t bitDepthLumaMinus8 = 0;
    uint64_t bitDepthChromaMinus8 = 0;
    uint64_t log2PocLsbMinus4 = 4;
    bool orderingInfoPresent = true;
    // maxSubLayersMinus1 + 1 entries when present, otherwise the highest only.
    std::vector<Ordering> ordering = {{4, 2, 5}};
    uint64_t log2MinCbMinus3 = 0;
    uint64_t log2DiffMaxMinCb = 3;
    // Writes everything after the coding block sizes, trailing bits included;
    // unset: a few fields of a real SPS, then the trailing bits.
    std::function<void(BitWriter&)> tail;
};

struct EncodedSps {
    std::vector<uint8_t> nal;
    size_t neededSize = 0;   // shortest prefix that holds every field the reader uses
    bool escaped = false;    // an emulation prevention byte went in
};

inline void WriteProfile(BitWriter& w, uint32_t profileIdc, const SpsFields& f) {
    w.U(2, 0);  // profile space
    w.U(1, 0);  // tier
    w.U(5, profileIdc);
    w.U(32, f.compatFlags);
    w.U(48, f.constraintBits);
}

inline EncodedSps Encode(const SpsFields& f) {
    BitWriter w;
    w.U(16, f.nalHeader);
    w.U(4, f.vpsId);
    w.U(3, f.maxSubLayersMinus1);
    w.Flag(f.temporalIdNesting);

    WriteProfile(w, f.profileIdc, f);
    w.U(8, f.levelIdc);
    if (f.maxSubLayersMinus1 <= 6) {
        EXPECT_EQ(f.subLayers.size(), f.maxSubLayersMinus1);
    }
    for (const SubLayer& s : f.subLayers) {
        w.Flag(s.profilePresent);
        w.Flag(s.levelPresent);
    }
    if (!f.subLayers.empty()) {
        for (size_t i = f.subLayers.size(); i < 8; ++i) w.U(2, 0);
    }
    for (size_t i = 0; i < f.subLayers.size(); ++i) {
        if (f.subLayers[i].profilePresent) WriteProfile(w, 2, f);
        if (f.subLayers[i].levelPresent) w.U(8, 60 + 3 * i);
    }

    w.Ue(f.spsId);
    w.Ue(f.chromaFormatIdc);
    if (f.chromaFormatIdc == 3) w.Flag(f.separatePlanes);
    w.Ue(f.width);
    w.Ue(f.height);
    w.Flag(f.window);
    if (f.window) {
        w.Ue(f.winLeft);
        w.Ue(f.winRight);
        w.Ue(f.winTop);
        w.Ue(f.winBottom);
    }
    w.Ue(f.bitDepthLumaMinus8);
    w.Ue(f.bitDepthChromaMinus8);
    w.Ue(f.log2PocLsbMinus4);
    w.Flag(f.orderingInfoPresent);
    size_t entries = f.orderingInfoPresent ? f.maxSubLayersMinus1 + 1 : 1;
    EXPECT_EQ(f.ordering.size(), entries);
    for (const Ordering& o : f.ordering) {
        w.Ue(o.maxDecPicBufferingMinus1);
        w.Ue(o.maxNumReorderPics);
        w.Ue(o.maxLatencyIncreasePlus1);
    }
    w.Ue(f.log2MinCbMinus3);
    w.Ue(f.log2DiffMaxMinCb);
    size_t neededBits = w.bitCount();

    if (f.tail) {
        f.tail(w);
    } else {
        // Some of what follows in a real SPS; the reader must not need it.
        w.Ue(0);  // log2_min_luma_transform_block_size_minus2
        w.Ue(3);  // log2_diff_max_min_luma_transform_block_size
        w.Bits("1 1 0 0 1 0 1");
        w.TrailingBits();
    }

    EncodedSps out;
    std::vector<size_t> rawEnd;
    out.nal = Escape(w.bytes(), 2, &rawEnd);
    out.neededSize = rawEnd[(neededBits + 7) / 8 - 1];
    out.escaped = out.nal.size() != w.bytes().size();
    return out;
}

// What the default SpsFields stand for, worked out by hand.
inline SequenceInfo DefaultInfo() {
    SequenceInfo s{};
    s.spsId = 0;
    s.chromaFormatIdc = 1;
    s.separateColourPlanes = false;
    s.codedWidth = 64;
    s.codedHeight = 64;
    s.bitDepthLuma = 8;
    s.bitDepthChroma = 8;
    s.maxDecPicBuffering = 5;
    s.maxNumReorderPics = 2;
    s.maxLatencyIncreasePlus1 = 5;
    s.profileIdc = 1;
    s.levelIdc = 93;
    s.log2CtbSize = 6;
    s.log2MinCbSize = 3;
    return s;
}

inline void ExpectSameInfo(const SequenceInfo& got, const SequenceInfo& want) {
    EXPECT_EQ(got.spsId, want.spsId);
    EXPECT_EQ(got.chromaFormatIdc, want.chromaFormatIdc);
    EXPECT_EQ(got.separateColourPlanes, want.separateColourPlanes);
    EXPECT_EQ(got.codedWidth, want.codedWidth);
    EXPECT_EQ(got.codedHeight, want.codedHeight);
    EXPECT_EQ(got.cropLeft, want.cropLeft);
    EXPECT_EQ(got.cropRight, want.cropRight);
    EXPECT_EQ(got.cropTop, want.cropTop);
    EXPECT_EQ(got.cropBottom, want.cropBottom);
    EXPECT_EQ(got.Width(), want.Width());
    EXPECT_EQ(got.Height(), want.Height());
    EXPECT_EQ(got.bitDepthLuma, want.bitDepthLuma);
    EXPECT_EQ(got.bitDepthChroma, want.bitDepthChroma);
    EXPECT_EQ(got.maxDecPicBuffering, want.maxDecPicBuffering);
    EXPECT_EQ(got.maxNumReorderPics, want.maxNumReorderPics);
    EXPECT_EQ(got.maxLatencyIncreasePlus1, want.maxLatencyIncreasePlus1);
    EXPECT_EQ(got.profileIdc, want.profileIdc);
    EXPECT_EQ(got.levelIdc, want.levelIdc);
    EXPECT_EQ(got.log2CtbSize, want.log2CtbSize);
    EXPECT_EQ(got.log2MinCbSize, want.log2MinCbSize);
}

// What `info` holds before a parse that must not write it.
inline SequenceInfo Sentinel() {
    const uint32_t v = 0xabababab;
    SequenceInfo s{};
    s.spsId = s.chromaFormatIdc = s.codedWidth = s.codedHeight = v;
    s.cropLeft = s.cropRight = s.cropTop = s.cropBottom = v;
    s.bitDepthLuma = s.bitDepthChroma = v;
    s.maxDecPicBuffering = s.maxNumReorderPics = s.maxLatencyIncreasePlus1 = v;
    s.profileIdc = s.levelIdc = s.log2CtbSize = s.log2MinCbSize = v;
    s.separateColourPlanes = true;
    return s;
}

}  // namespace test
}  // namespace h265dec

#endif  // H265DEC_TESTS_SUPPORT_SPS_WRITER_H
