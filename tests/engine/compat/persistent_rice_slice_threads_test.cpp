// The persistent Rice workaround of libavcodec before 61: the reading of the
// SPS's rest that decides whether the decoder gives up its slice threads.
// Goes with the file it tests.
#include "engine/compat/persistent_rice_slice_threads.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "bitstream/nal_reader.h"
#include "sps_writer.h"
#include "test_streams.h"

namespace h265dec {
namespace {

using namespace test;

// The rest of the SPS, read for persistent_rice_adaptation_enabled_flag. Each
// case writes the whole set; a reader that skips a structure by the wrong
// number of bits lands elsewhere and reads the flag wrongly or runs off the
// end, which answers "maybe": the cases without the flag catch that.

enum class Vui {
    kNone,
    kEverything,      // every optional part but timing, default display window
    kTimingAndHrd,    // timing information with NAL and VCL HRD parameters
    kTimingInWindow,  // the layout libavcodec also accepts: timing in the window's place
};

struct Tail {
    bool scalingLists = false;
    bool pcm = false;
    bool rpsSets = false;  // an explicit set and one predicted from it
    bool longTermRefs = false;
    Vui vui = Vui::kNone;
    bool extension = true;
    bool rangeExtension = true;
    bool otherRangeFlags = false;  // the eight range-extension flags besides it
    bool rice = false;
};

void WriteVui(BitWriter& w, Vui vui) {
    const bool everything = vui == Vui::kEverything;
    w.Flag(everything);  // aspect_ratio_info_present_flag
    if (everything) {
        w.U(8, 255);  // EXTENDED_SAR
        w.U(16, 4);
        w.U(16, 3);
    }
    w.Flag(everything);  // overscan_info_present_flag
    if (everything) w.Flag(true);
    w.Flag(everything);  // video_signal_type_present_flag
    if (everything) {
        w.U(3, 5);
        w.Flag(false);
        w.Flag(true);  // colour_description_present_flag
        w.U(24, 0x010101);
    }
    w.Flag(everything);  // chroma_loc_info_present_flag
    if (everything) {
        w.Ue(1);
        w.Ue(2);
    }
    w.Bits("0 0 0");  // neutral chroma, field sequence, frame field info
    if (vui != Vui::kTimingInWindow) {
        w.Flag(everything);  // default_display_window_flag
        if (everything) {
            w.Ue(0);
            w.Ue(2);
            w.Ue(0);
            w.Ue(1);
        }
    }
    const bool timing = vui == Vui::kTimingAndHrd || vui == Vui::kTimingInWindow;
    w.Flag(timing);
    if (timing) {
        w.U(32, 1001);  // 20 leading zeros: read as a window, it would be absurd
        w.U(32, 30000);
        w.Flag(true);  // vui_poc_proportional_to_timing_flag
        w.Ue(0);
        w.Flag(vui == Vui::kTimingAndHrd);  // vui_hrd_parameters_present_flag
        if (vui == Vui::kTimingAndHrd) {
            w.Flag(true);  // nal_hrd_parameters_present_flag
            w.Flag(true);  // vcl_hrd_parameters_present_flag
            w.Flag(true);  // sub_pic_hrd_params_present_flag
            w.U(8 + 5 + 1 + 5, 0x2a5a5);
            w.U(4 + 4 + 4, 0x123);
            w.U(5 + 5 + 5, 0x4321);
            w.Flag(false);  // fixed_pic_rate_general_flag
            w.Flag(true);   // fixed_pic_rate_within_cvs_flag
            w.Ue(0);        // elemental_duration_in_tc_minus1 (no low_delay flag)
            w.Ue(1);        // cpb_cnt_minus1: two CPBs
            for (int part = 0; part < 2; ++part) {
                for (int cpb = 0; cpb < 2; ++cpb) {
                    w.Ue(9999);
                    w.Ue(29999);
                    w.Ue(4999);
                    w.Ue(14999);
                    w.Flag(cpb == 1);
                }
            }
        }
    }
    w.Flag(everything);  // bitstream_restriction_flag
    if (everything) {
        w.Bits("1 0 1");
        w.Ue(0);
        w.Ue(2);
        w.Ue(1);
        w.Ue(15);
        w.Ue(15);
    }
}

// Everything after the coding block sizes, for the default SpsFields.
void WriteTail(BitWriter& w, const Tail& t) {
    w.Ue(0);  // log2_min_luma_transform_block_size_minus2
    w.Ue(3);  // log2_diff_max_min_luma_transform_block_size
    w.Ue(1);  // max_transform_hierarchy_depth_inter
    w.Ue(2);  // max_transform_hierarchy_depth_intra
    w.Flag(t.scalingLists);
    if (t.scalingLists) {
        w.Flag(true);  // sps_scaling_list_data_present_flag
        for (unsigned sizeId = 0; sizeId < 4; ++sizeId) {
            for (unsigned matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
                if (sizeId == 1 && matrixId == 2) {
                    w.Flag(false);  // predicted: a copy of matrix 0
                    w.Ue(2);
                    continue;
                }
                w.Flag(true);
                if (sizeId > 1) w.Se(8);  // scaling_list_dc_coef_minus8
                const unsigned coefficients = sizeId == 0 ? 16 : 64;
                for (unsigned i = 0; i < coefficients; ++i) w.Se(i % 3 == 0 ? 5 : -2);
            }
        }
    }
    w.Flag(true);  // amp_enabled_flag
    w.Flag(true);  // sample_adaptive_offset_enabled_flag
    w.Flag(t.pcm);
    if (t.pcm) {
        w.U(4, 7);
        w.U(4, 6);
        w.Ue(0);
        w.Ue(1);
        w.Flag(true);
    }
    w.Ue(t.rpsSets ? 2 : 0);  // num_short_term_ref_pic_sets
    if (t.rpsSets) {
        // Set 0: two pictures before, one after.
        w.Ue(2);
        w.Ue(1);
        w.Ue(0);
        w.Flag(true);
        w.Ue(1);
        w.Flag(true);
        w.Ue(0);
        w.Flag(false);
        // Set 1, predicted from set 0: one flag pair per delta POC and one more.
        w.Flag(true);  // inter_ref_pic_set_prediction_flag
        w.Flag(false);  // delta_rps_sign
        w.Ue(0);        // abs_delta_rps_minus1
        w.Bits("1 0 1 01 00");
    }
    w.Flag(t.longTermRefs);
    if (t.longTermRefs) {
        w.Ue(2);
        w.U(8, 17);  // log2_max_pic_order_cnt_lsb = 8
        w.Flag(true);
        w.U(8, 200);
        w.Flag(false);
    }
    w.Flag(true);  // sps_temporal_mvp_enabled_flag
    w.Flag(true);  // strong_intra_smoothing_enabled_flag
    w.Flag(t.vui != Vui::kNone);
    if (t.vui != Vui::kNone) WriteVui(w, t.vui);
    w.Flag(t.extension);
    if (t.extension) {
        w.Flag(t.rangeExtension);
        w.U(7, 0);  // multilayer, 3D, SCC, 4 bits
        if (t.rangeExtension) {
            w.U(7, t.otherRangeFlags ? 0x7f : 0);
            w.Flag(t.rice);
            w.Flag(t.otherRangeFlags);  // cabac_bypass_alignment_enabled_flag
        }
    }
    w.TrailingBits();
}

EncodedSps EncodeWithTail(const Tail& tail) {
    SpsFields fields;
    fields.tail = [tail](BitWriter& w) { WriteTail(w, tail); };
    return Encode(fields);
}

struct RiceCase {
    const char* name;
    Tail tail;
    bool want;
};

Tail With(std::function<void(Tail&)> edit) {
    Tail t;
    edit(t);
    return t;
}

const RiceCase kRiceCases[] = {
    {"NoExtension", With([](Tail& t) { t.extension = false; }), false},
    {"ExtensionWithoutRange", With([](Tail& t) { t.rangeExtension = false; }), false},
    {"RangeWithoutRice", With([](Tail& t) { t.otherRangeFlags = true; }), false},
    {"Rice", With([](Tail& t) { t.rice = true; }), true},
    {"BehindScalingLists", With([](Tail& t) { t.scalingLists = true; }), false},
    {"RiceBehindScalingLists", With([](Tail& t) { t.scalingLists = t.rice = true; }), true},
    {"BehindPcmAndReferenceSets", With([](Tail& t) { t.pcm = t.rpsSets = t.longTermRefs = true; }), false},
    {"RiceBehindPcmAndReferenceSets",
     With([](Tail& t) { t.pcm = t.rpsSets = t.longTermRefs = t.rice = true; }), true},
    {"BehindFullVui", With([](Tail& t) { t.vui = Vui::kEverything; }), false},
    {"RiceBehindFullVui", With([](Tail& t) { t.vui = Vui::kEverything; t.rice = true; }), true},
    {"BehindTimingAndHrd", With([](Tail& t) { t.vui = Vui::kTimingAndHrd; }), false},
    {"RiceBehindTimingAndHrd", With([](Tail& t) { t.vui = Vui::kTimingAndHrd; t.rice = true; }), true},
    {"BehindTimingInWindowPlace", With([](Tail& t) { t.vui = Vui::kTimingInWindow; }), false},
    {"RiceBehindTimingInWindowPlace", With([](Tail& t) { t.vui = Vui::kTimingInWindow; t.rice = true; }),
     true},
    {"RiceBehindEverything",
     With([](Tail& t) {
         t.scalingLists = t.pcm = t.rpsSets = t.longTermRefs = t.rice = t.otherRangeFlags = true;
         t.vui = Vui::kTimingAndHrd;
     }),
     true},
};

void PrintTo(const RiceCase& c, std::ostream* os) { *os << c.name; }

class PersistentRice : public testing::TestWithParam<RiceCase> {};

TEST_P(PersistentRice, IsReadBehindEveryStructure) {
    EncodedSps sps = EncodeWithTail(GetParam().tail);
    auto copy = ExactCopy(sps.nal.data(), sps.nal.size());
    SequenceInfo info = Sentinel();
    SpsRest rest;
    ASSERT_EQ(ParseSps(copy.get(), sps.nal.size(), &info, &rest), ParseStatus::kOk);
    ExpectSameInfo(info, DefaultInfo());
    EXPECT_EQ(SpsMayUsePersistentRice(copy.get(), sps.nal.size(), rest), GetParam().want);
}

// Cut anywhere after the coding block sizes, the set still parses, and the
// flag reads as possibly set. (Not with timing information: libavcodec then
// rereads the VUI the other way, which a cut set can pass cleanly; it reads
// those prefixes as this reader does, without the flag.)
class PersistentRiceCut : public testing::TestWithParam<RiceCase> {};

std::vector<RiceCase> CasesWithoutTiming() {
    std::vector<RiceCase> cases;
    for (const RiceCase& c : kRiceCases) {
        if (c.tail.vui != Vui::kTimingAndHrd && c.tail.vui != Vui::kTimingInWindow) cases.push_back(c);
    }
    return cases;
}

TEST_P(PersistentRiceCut, TailReadsAsMaybe) {
    EncodedSps sps = EncodeWithTail(GetParam().tail);
    for (size_t len = sps.neededSize; len + 1 < sps.nal.size(); ++len) {
        SCOPED_TRACE("prefix of " + std::to_string(len) + " bytes");
        auto copy = ExactCopy(sps.nal.data(), len);
        SequenceInfo info = Sentinel();
        SpsRest rest;
        ASSERT_EQ(ParseSps(copy.get(), len, &info, &rest), ParseStatus::kOk);
        EXPECT_TRUE(SpsMayUsePersistentRice(copy.get(), len, rest));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PersistentRice, testing::ValuesIn(kRiceCases),
                         [](const testing::TestParamInfo<RiceCase>& p) { return std::string(p.param.name); });
INSTANTIATE_TEST_SUITE_P(Table, PersistentRiceCut, testing::ValuesIn(CasesWithoutTiming()),
                         [](const testing::TestParamInfo<RiceCase>& p) { return std::string(p.param.name); });

// Values libavcodec refuses or reads with other code lengths than the
// standard's, and byte runs a conforming unit cannot hold: "maybe".
TEST(PersistentRiceTest, DoubtfulSetsReadAsMaybe) {
    struct Doubt {
        const char* name;
        std::function<void(BitWriter&)> tail;
    };
    const Doubt doubts[] = {
        {"LongScalingCode",
         [](BitWriter& w) {
             w.Bits("1 1 1 1");  // transform sizes and depths, all 0
             w.Bits("1 1 1");    // scaling lists on and present; first matrix coded
             w.Se(40000);        // a coefficient code of 16 leading zeros
             w.TrailingBits();
         }},
        {"TooManyReferenceSets",
         [](BitWriter& w) {
             w.Bits("1 1 1 1 0 1 1 0");
             w.Ue(65);
             w.TrailingBits();
         }},
        {"CpbCountOutOfRange",  // libavcodec stops its HRD there and reads on
         [](BitWriter& w) {
             w.Bits("1 1 1 1 0 1 1 0");
             w.Ue(0);
             w.Bits("0 1 1 1");  // long-term, TMVP, intra smoothing, VUI
             w.Bits("0 0 0 0 000 0");
             w.Flag(true);
             w.U(32, 0x80000000u);
             w.U(32, 30000);
             w.Flag(false);
             w.Flag(true);  // HRD
             w.Bits("1 0 0 0000 0000 00000 00000 00000 1 0");
             w.Ue(40);  // cpb_cnt_minus1 above 31
             w.Bits("0 1 1 0000000 0000000 0 0");
             w.TrailingBits();
         }},
    };
    for (const Doubt& d : doubts) {
        SCOPED_TRACE(d.name);
        SpsFields fields;
        fields.tail = d.tail;
        EncodedSps sps = Encode(fields);
        SequenceInfo info = Sentinel();
        SpsRest rest;
        ASSERT_EQ(ParseSps(sps.nal.data(), sps.nal.size(), &info, &rest), ParseStatus::kOk);
        EXPECT_TRUE(SpsMayUsePersistentRice(sps.nal.data(), sps.nal.size(), rest));
    }

    // 00 00 02 inside the unit (no start code, no escape): libavcodec ends
    // the unit there.
    EncodedSps clean = EncodeWithTail(Tail{});
    std::vector<uint8_t> odd = clean.nal;
    odd.insert(odd.end() - 1, {0x00, 0x00, 0x02});
    SequenceInfo info = Sentinel();
    SpsRest rest;
    ASSERT_EQ(ParseSps(odd.data(), odd.size(), &info, &rest), ParseStatus::kOk);
    EXPECT_TRUE(SpsMayUsePersistentRice(odd.data(), odd.size(), rest));
}

// x265 writes no range extension: the SPS of every fixture keeps the slice
// threads.
TEST(PersistentRiceTest, EncoderSetsKeepTheSliceThreads) {
    for (const char* name : {"sample", "i420_bframes", "main10", "yuv400", "yuv422", "yuv444", "hd1080_cropped"}) {
        SCOPED_TRACE(name);
        Fixture f;
        ASSERT_TRUE(LoadFixture(name, &f));
        NalReader reader(f.stream.data(), f.stream.size());
        NalUnit nal;
        int sets = 0;
        while (reader.Next(&nal)) {
            if (nal.payloadSize < 2 || nal.type != kNalSps) continue;
            const uint8_t* payload = f.stream.data() + nal.payloadOffset;
            SequenceInfo info;
            SpsRest rest;
            ASSERT_EQ(ParseSps(payload, nal.payloadSize, &info, &rest), ParseStatus::kOk);
            EXPECT_FALSE(SpsMayUsePersistentRice(payload, nal.payloadSize, rest));
            ++sets;
        }
        EXPECT_GT(sets, 0);
    }
}

}  // namespace
}  // namespace h265dec
