// MSB-first reader over the payload of one NAL unit (the bytes after its
// two-byte header). Emulation prevention bytes (the 03 in 00 00 03) are dropped
// as they are fetched, so callers see the raw byte sequence payload.
//
// The reader never touches data[size] or beyond. The first read that needs
// more bits than are left, or an Exp-Golomb code too long for 32 bits, puts it
// in a failed state that it keeps; from then on every read returns 0. Callers
// may read a run of fields and check Failed() once afterwards.
#ifndef H265DEC_BITSTREAM_BIT_READER_H
#define H265DEC_BITSTREAM_BIT_READER_H

#include <cstddef>
#include <cstdint>

namespace h265dec {

class BitReader {
public:
    enum class Error {
        kNone,
        kEnd,      // a read ran past the end of the data
        kBadCode,  // ue(v)/se(v) with more than 31 leading zeros
    };

    BitReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

    bool Failed() const { return error_ != Error::kNone; }
    Error error() const { return error_; }
    // Payload bits consumed so far (emulation prevention bytes not counted).
    uint64_t BitsRead() const { return 8 * uint64_t{fetched_} - bits_; }

    // u(n) for n in 0..32.
    uint32_t ReadBits(unsigned n) {
        if (n == 0 || Failed()) return 0;
        if (n > 32) return Fail(Error::kBadCode);
        if (n > bits_) Refill();
        if (n > bits_) return Fail(Error::kEnd);
        uint32_t value = static_cast<uint32_t>(cache_ >> (64 - n));
        cache_ <<= n;
        bits_ -= n;
        return value;
    }

    bool ReadFlag() { return ReadBits(1) != 0; }

    void SkipBits(unsigned n) {
        while (n > 0 && !Failed()) {
            unsigned step = n < 32 ? n : 32;
            ReadBits(step);
            n -= step;
        }
    }

    // ue(v). Values go up to 2^32 - 2 (31 leading zeros).
    uint32_t ReadUe() {
        unsigned zeros = 0;
        for (;;) {
            uint32_t bit = ReadBits(1);
            if (Failed()) return 0;
            if (bit != 0) break;
            if (++zeros > 31) return Fail(Error::kBadCode);
        }
        if (zeros == 0) return 0;
        uint64_t value = (uint64_t{1} << zeros) - 1 + ReadBits(zeros);
        if (Failed()) return 0;
        return static_cast<uint32_t>(value);
    }

    // se(v): codeNum k maps to (-1)^(k+1) * ceil(k / 2).
    int32_t ReadSe() {
        uint32_t k = ReadUe();
        // k <= 2^32 - 2, so both halves fit in int32_t.
        if (k & 1u) return static_cast<int32_t>((k >> 1) + 1);
        return -static_cast<int32_t>(k >> 1);
    }

private:
    uint32_t Fail(Error error) {
        if (error_ == Error::kNone) error_ = error;
        return 0;
    }

    // Tops the cache up to at least 57 bits or until the data ends.
    void Refill() {
        while (bits_ <= 56 && pos_ < size_) {
            uint8_t byte = data_[pos_++];
            if (zeros_ >= 2 && byte == 3) {
                // An escape, not data; the zero run starts over after it.
                zeros_ = 0;
                continue;
            }
            zeros_ = byte == 0 ? zeros_ + 1 : 0;
            ++fetched_;
            cache_ |= uint64_t{byte} << (56 - bits_);
            bits_ += 8;
        }
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;        // next byte to fetch
    size_t fetched_ = 0;    // payload bytes fetched (escapes not counted)
    unsigned zeros_ = 0;    // zero bytes fetched in a row
    uint64_t cache_ = 0;    // unread bits, left-aligned
    unsigned bits_ = 0;     // valid bits in cache_
    Error error_ = Error::kNone;
};

}  // namespace h265dec

#endif  // H265DEC_BITSTREAM_BIT_READER_H
