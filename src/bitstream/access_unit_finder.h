// Finds the access units of an Annex B byte stream as its bytes pass,
// without holding them: the splitting rule of AnnexBSplitter
// (annexb_splitter.h), told as offsets from the stream's first byte. The
// caller keeps the bytes it still needs (KeepFrom says which).
#ifndef H265DEC_BITSTREAM_ACCESS_UNIT_FINDER_H
#define H265DEC_BITSTREAM_ACCESS_UNIT_FINDER_H

#include <cstddef>
#include <cstdint>

namespace h265dec {

// What a caller attaches to the bytes of one Scan (a frame tag and a
// timestamp, say); a unit carries the marks of the Scan that passed its
// first byte.
struct ChunkMarks {
    uint32_t tag = 0;
    int64_t value = 0;
};

struct FoundUnit {
    uint64_t start = 0;  // offset of its first byte
    uint64_t end = 0;    // offset after its last byte
    ChunkMarks marks;
};

class AccessUnitFinder {
public:
    // Scans bytes that continue the stream, up to where a unit is complete
    // (the header of the next unit's first slice, or the start code after
    // a delimiter) or to the end of the data; returns how many it scanned.
    // Scans nothing while a unit is ready (Pop them first) or after Finish.
    size_t Scan(const uint8_t* data, size_t size, const ChunkMarks& marks = {});
    // The end of the stream: what is still open becomes units.
    void Finish();
    // The oldest ready unit; false when none is.
    bool Pop(FoundUnit* unit);

    // The offset of the next byte to scan.
    uint64_t Scanned() const { return scanned_; }
    // The first offset that a unit not yet handed out may hold: the bytes
    // before it are needed no longer.
    uint64_t KeepFrom() const;
    // Gives up the bytes scanned so far (but a start code they may end
    // with): a unit that holds one of them is never handed out, and
    // KeepFrom passes them. The NAL units after them that continue the
    // dropped unit (slices of its picture, suffix units) go with it; the
    // first that may begin a unit (a delimiter, a parameter set or other
    // leading unit, a picture's first slice) begins the next.
    void Drop();
    // Between a Drop and the NAL unit that begins the next unit.
    bool Dropping() const { return dropping_; }
    bool Finished() const { return finished_; }

private:
    static constexpr uint64_t kNone = UINT64_MAX;
    static constexpr size_t kRecentChunks = 4;  // covers a start code cut into single bytes
    static constexpr size_t kReadyUnits = 4;    // one found while scanning, up to three at Finish

    // The zero bytes right before data[to], the carried run included when
    // they reach back to data[from].
    uint64_t ZerosBefore(const uint8_t* data, size_t from, size_t to) const;
    // A start code whose 01 byte is data[at], after `zeros` zero bytes.
    void StartCode(const uint8_t* data, uint64_t base, size_t at, uint64_t zeros);
    // Copies the open NAL unit's header bytes that lie before `limit`.
    void CaptureHeader(const uint8_t* data, uint64_t base, uint64_t limit);
    // Takes the open NAL unit's header bytes from data[0, size); true when
    // its third byte showed a slice that closes the unit in progress.
    bool TakeHeader(const uint8_t* data, uint64_t base, size_t size);
    void EndNal(uint64_t end, uint64_t zerosBefore);
    void CloseUnit();
    // Closes the unit before the leading NAL units that follow its slices.
    void CloseUnitBeforeLead();
    const ChunkMarks& MarksAt(uint64_t offset) const;

    uint64_t scanned_ = 0;
    uint64_t zeroRun_ = 0;  // zero bytes right before scanned_
    bool finished_ = false;
    uint64_t droppedBefore_ = 0;
    bool dropping_ = false;

    // The open NAL unit: its start code (zero_byte included), its header.
    bool nalOpen_ = false;
    uint64_t nalStart_ = 0;
    ChunkMarks nalMarks_;
    uint64_t payload_ = 0;
    uint8_t header_[3] = {};
    size_t headerBytes_ = 0;

    // The unit in progress.
    uint64_t unitStart_ = kNone;
    uint64_t unitEnd_ = 0;
    ChunkMarks unitMarks_;
    bool unitHasVcl_ = false;
    // Leading NAL units after the unit's slices, whose place the next slice
    // decides: the start of the first, the unit's end before it.
    uint64_t leadStart_ = kNone;
    uint64_t leadUnitEnd_ = 0;
    ChunkMarks leadMarks_;

    struct Chunk {
        uint64_t base;
        ChunkMarks marks;
    };
    Chunk recent_[kRecentChunks] = {};
    size_t recentCount_ = 0;  // the newest at recentCount_ - 1 (mod kRecentChunks)

    FoundUnit ready_[kReadyUnits] = {};
    size_t readyFirst_ = 0;
    size_t readyCount_ = 0;
};

}  // namespace h265dec

#endif  // H265DEC_BITSTREAM_ACCESS_UNIT_FINDER_H
