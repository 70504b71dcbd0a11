#include "engine/compat/tiles_with_wpp.h"

#include "bitstream/bit_reader.h"
#include "bitstream/nal_reader.h"

namespace h265dec {

bool PpsEnablesTilesWithWpp(const uint8_t* nal, size_t size) {
    if (nal == nullptr || size < 3) return false;
    BitReader br(nal + 2, size - 2);
    br.ReadUe();          // pps_pic_parameter_set_id
    br.ReadUe();          // pps_seq_parameter_set_id
    br.SkipBits(1 + 1);   // dependent slice segments, output flag present
    br.SkipBits(3);       // num_extra_slice_header_bits
    br.SkipBits(1 + 1);   // sign data hiding, cabac_init_present_flag
    br.ReadUe();          // num_ref_idx_l0_default_active_minus1
    br.ReadUe();          // num_ref_idx_l1_default_active_minus1
    br.ReadSe();          // init_qp_minus26
    br.SkipBits(1 + 1);   // constrained intra prediction, transform skip
    if (br.ReadFlag()) {  // cu_qp_delta_enabled_flag
        br.ReadUe();      // diff_cu_qp_delta_depth
    }
    br.ReadSe();          // pps_cb_qp_offset
    br.ReadSe();          // pps_cr_qp_offset
    br.SkipBits(1 + 1 + 1 + 1);  // slice chroma QP offsets, weighted P and B, transquant bypass
    const bool tiles = br.ReadFlag();
    const bool wpp = br.ReadFlag();
    return tiles && wpp && !br.Failed();
}

bool TilesWithWppPictures::Take(const NalIndex& part) {
    bool picture = false;
    bool sliceSeen = false;
    for (size_t i = 0; i < part.count; ++i) {
        const NalEntry& nal = part.nals[i];
        if (nal.payloadSize < 3 || nal.layerId != 0 || nal.ppsId == NalEntry::kNoId) continue;
        if (nal.type == kNalPps) {
            tilesWithWpp_[nal.ppsId] = PpsEnablesTilesWithWpp(part.Payload(nal), nal.payloadSize);
        } else if (nal.firstSlice && !sliceSeen) {
            sliceSeen = true;
            picture = tilesWithWpp_[nal.ppsId];
        }
    }
    return picture;
}

}  // namespace h265dec
