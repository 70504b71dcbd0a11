#include "bitstream/sei_reader.h"

#include "bitstream/nal_reader.h"

namespace h265dec {

SeiReader::SeiReader(const uint8_t* nal, size_t size) : data_(nal), size_(size) {}

bool SeiReader::Byte(uint8_t* value) {
    if (pos_ < size_ && zeros_ >= 2 && data_[pos_] == 3) {
        ++pos_;
        zeros_ = 0;
    }
    if (pos_ >= size_) return false;
    *value = data_[pos_++];
    zeros_ = *value == 0 ? zeros_ + 1 : 0;
    return true;
}

bool SeiReader::Next(SeiMessage* message) {
    // The rbsp trailing bits (0x80) end the messages.
    if (pos_ >= size_ || (pos_ + 1 == size_ && data_[pos_] == 0x80)) return false;
    uint32_t fields[2] = {0, 0};  // payloadType, payloadSize: runs of 0xFF, then the last byte
    for (uint32_t& field : fields) {
        uint8_t byte = 0xFF;
        while (byte == 0xFF) {
            if (!Byte(&byte)) return false;
            field += byte;
            if (field > (1u << 20)) return false;  // no message is that large
        }
    }
    message->payloadType = fields[0];
    message->payloadSize = fields[1];
    message->copied = 0;
    for (uint32_t i = 0; i < fields[1]; ++i) {
        uint8_t byte = 0;
        if (!Byte(&byte)) return message->copied > 0;
        if (message->copied < SeiMessage::kMaxPayload) message->payload[message->copied++] = byte;
    }
    return true;
}

bool FindDecodedPictureHash(const NalIndex& unit, PictureHashSei* hash) {
    for (size_t i = 0; i < unit.count; ++i) {
        const NalEntry& nal = unit.nals[i];
        if (nal.payloadSize < 3 || nal.type != kNalSeiSuffix || nal.layerId != 0) continue;
        SeiReader sei(unit.Payload(nal), nal.payloadSize);
        SeiMessage message;
        while (sei.Next(&message)) {
            if (message.payloadType == kSeiDecodedPictureHash &&
                ReadPictureHashSei(message.payload, message.copied, hash)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace h265dec
