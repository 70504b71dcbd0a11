// Byte-stream input (key 271): the access units of an Annex B byte stream
// that arrives in pieces cut anywhere, each handed out whole once it is
// complete, by the rule of the shared finder (bitstream/access_unit_finder.h).
//
// A unit that lies within one piece is handed out where it lies. The bytes
// of a unit that spans pieces are copied once, into a buffer of the object;
// only what the next unit had before its first slice when the previous one
// was handed out (its parameter sets, its SEI, a start code) moves to the
// buffer's start, and the buffer's growth copies what it holds. The buffer
// holds at most `bound` bytes: a unit that needs more is refused.
#ifndef H265DEC_CODEC_BYTE_STREAM_INPUT_H
#define H265DEC_CODEC_BYTE_STREAM_INPUT_H

#include <cstddef>
#include <cstdint>

#include "bitstream/access_unit_finder.h"

namespace h265dec {

class ByteStreamInput {
public:
    struct Unit {
        const uint8_t* data = nullptr;
        size_t size = 0;
        ChunkMarks marks;  // those of the piece that held its first byte
    };

    ByteStreamInput() = default;
    ~ByteStreamInput() { Stop(); }
    ByteStreamInput(const ByteStreamInput&) = delete;
    ByteStreamInput& operator=(const ByteStreamInput&) = delete;

    // A new stream, whose units may hold up to `bound` bytes.
    void Start(size_t bound);
    // Forgets the stream and releases the buffer.
    void Stop();

    // The next piece of the stream; the caller keeps it until Next returns
    // false.
    void Put(const uint8_t* data, size_t size, const ChunkMarks& marks);
    // The end of the stream: Next hands out what is still open, then a new
    // stream begins.
    void End();
    // The next complete unit, valid until the next call; false when the
    // piece is used up (what it holds of units to come is kept).
    bool Next(Unit* unit);
    // The codes of the units refused since the last call: 0x2C for one
    // longer than the bound, 0x2B when the buffer could not grow.
    uint32_t TakeRefusals();

private:
    bool Hand(const FoundUnit& found, Unit* unit);
    // Makes the buffer hold the stream from `from` to `to`, taking what it
    // lacks from the piece.
    bool Hold(uint64_t from, uint64_t to);
    // Room for the stream from `from` to `to`: the bytes before `from` go.
    bool Room(uint64_t from, uint64_t to);
    // At the end of a piece: keeps what units to come hold of it.
    void KeepTail();

    AccessUnitFinder finder_;
    size_t bound_ = 0;
    uint32_t refusals_ = 0;
    bool ending_ = false;

    const uint8_t* piece_ = nullptr;
    size_t pieceSize_ = 0;
    size_t pieceScanned_ = 0;
    uint64_t pieceStart_ = 0;  // the stream offset of piece_[0]
    ChunkMarks marks_;

    uint8_t* buffer_ = nullptr;
    size_t capacity_ = 0;
    uint64_t bufferStart_ = 0;  // the stream offset of buffer_[0]
    size_t held_ = 0;           // bytes held from there on
    bool handedFromBuffer_ = false;
};

}  // namespace h265dec

#endif  // H265DEC_CODEC_BYTE_STREAM_INPUT_H
