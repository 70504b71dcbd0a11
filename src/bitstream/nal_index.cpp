#include "bitstream/nal_index.h"

#include "bitstream/bit_reader.h"
#include "bitstream/nal_reader.h"

namespace h265dec {
namespace {

constexpr uint32_t kMaxPpsId = 63;
constexpr uint32_t kMaxSpsId = 15;

// IRAP pictures (types 16..23) carry no_output_of_prior_pics_flag before the PPS id.
bool IsIrap(uint32_t type) { return type >= 16 && type <= 23; }

uint8_t Id(const BitReader& reader, uint32_t value, uint32_t max) {
    return reader.Failed() || value > max ? NalEntry::kNoId : static_cast<uint8_t>(value);
}

// The ids of a PPS (pps_pic_parameter_set_id, pps_seq_parameter_set_id) or
// of a first slice segment (slice_pic_parameter_set_id).
void ReadIds(const uint8_t* nal, NalEntry* entry) {
    BitReader reader(nal + 2, entry->payloadSize - 2);
    if (entry->type == kNalPps) {
        const uint32_t ppsId = reader.ReadUe();
        const uint32_t spsId = reader.ReadUe();
        entry->ppsId = Id(reader, ppsId, kMaxPpsId);
        entry->spsId = Id(reader, spsId, kMaxSpsId);
    } else if (entry->firstSlice) {
        reader.ReadFlag();                             // first_slice_segment_in_pic_flag
        if (IsIrap(entry->type)) reader.ReadFlag();    // no_output_of_prior_pics_flag
        const uint32_t ppsId = reader.ReadUe();
        entry->ppsId = Id(reader, ppsId, kMaxPpsId);
    }
}

}  // namespace

bool IndexUnit(const uint8_t* data, size_t size, NalIndexStorage* storage) {
    if (size > UINT32_MAX) return false;  // offsets are 32-bit
    NalReader reader(data, size);
    NalUnit nal;
    uint16_t spsCount = 0;
    while (reader.Next(&nal)) {
        NalEntry* entry = storage->AddNal();
        if (entry == nullptr) return false;
        *entry = NalEntry{static_cast<uint32_t>(nal.startCodeOffset),
                          static_cast<uint32_t>(nal.payloadOffset),
                          static_cast<uint32_t>(nal.payloadSize),
                          static_cast<uint8_t>(nal.type),
                          static_cast<uint8_t>(nal.layerId),
                          false,
                          NalEntry::kNoId,
                          NalEntry::kNoId,
                          0};
        if (nal.payloadSize < 2 || nal.layerId != 0) continue;
        const uint8_t* header = data + nal.payloadOffset;
        if (nal.type == kNalSps) {
            SpsEntry* sps = spsCount < UINT16_MAX ? storage->AddSps() : nullptr;
            if (sps == nullptr) return false;
            sps->status = ParseSps(header, nal.payloadSize, &sps->info, &sps->rest);
            entry->sps = spsCount++;
        } else if (nal.payloadSize >= 3) {
            entry->firstSlice = IsVclNal(nal.type) && IsFirstSliceOfPicture(header, nal.payloadSize);
            ReadIds(header, entry);
        }
    }
    return true;
}

}  // namespace h265dec
