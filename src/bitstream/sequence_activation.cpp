#include "bitstream/sequence_activation.h"

#include "bitstream/bit_reader.h"
#include "bitstream/nal_reader.h"

namespace h265dec {
namespace {

// IRAP pictures (types 16..23) carry no_output_of_prior_pics_flag before the PPS id.
bool IsIrap(uint32_t type) { return type >= 16 && type <= 23; }

// pps_pic_parameter_set_id and pps_seq_parameter_set_id; false when unreadable.
bool ReadPpsIds(const uint8_t* nal, size_t size, uint32_t* ppsId, uint32_t* spsId) {
    BitReader reader(nal + 2, size - 2);
    *ppsId = reader.ReadUe();
    *spsId = reader.ReadUe();
    return !reader.Failed();
}

// slice_pic_parameter_set_id of a first slice segment; false when unreadable.
bool ReadSlicePpsId(const uint8_t* nal, size_t size, uint32_t type, uint32_t* ppsId) {
    BitReader reader(nal + 2, size - 2);
    reader.ReadFlag();  // first_slice_segment_in_pic_flag
    if (IsIrap(type)) reader.ReadFlag();  // no_output_of_prior_pics_flag
    *ppsId = reader.ReadUe();
    return !reader.Failed();
}

}  // namespace

void SequenceActivation::Take(const uint8_t* data, size_t size, UnitSequence* unit) {
    UnitSequence found;
    bool sliceSeen = false;
    NalReader reader(data, size);
    NalUnit nal;
    while (reader.Next(&nal)) {
        if (nal.payloadSize < 3 || nal.layerId != 0) continue;
        const uint8_t* header = data + nal.payloadOffset;
        if (nal.type == kNalSps) {
            SequenceInfo info;
            if (ParseSps(header, nal.payloadSize, &info) != ParseStatus::kOk) {
                ++found.malformedSps;
                continue;
            }
            sps_[info.spsId] = info;
            haveSps_[info.spsId] = true;
            if (!sliceSeen) {
                found.found = true;
                found.sequence = info;
            }
        } else if (nal.type == kNalPps) {
            uint32_t ppsId = 0, spsId = 0;
            if (!ReadPpsIds(header, nal.payloadSize, &ppsId, &spsId) || ppsId >= kMaxPps || spsId >= kMaxSps) {
                continue;
            }
            havePps_[ppsId] = true;
            ppsSpsId_[ppsId] = static_cast<uint8_t>(spsId);
        } else if (IsVclNal(nal.type) && !sliceSeen && IsFirstSliceOfPicture(header, nal.payloadSize)) {
            sliceSeen = true;
            uint32_t ppsId = 0;
            if (ReadSlicePpsId(header, nal.payloadSize, nal.type, &ppsId) && ppsId < kMaxPps &&
                havePps_[ppsId] && haveSps_[ppsSpsId_[ppsId]]) {
                found.found = true;
                found.sequence = sps_[ppsSpsId_[ppsId]];
            }
        }
    }
    *unit = found;
}

}  // namespace h265dec
