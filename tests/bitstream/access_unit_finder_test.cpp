// What the finder adds to the splitting rule (which annexb_splitter_test.cpp
// covers through the splitter): the marks each unit carries, the bytes it
// still needs, and dropping what was scanned.
#include "bitstream/access_unit_finder.h"

#include <gtest/gtest.h>

#include <vector>

#include "stream_builder.h"

namespace h265dec {
namespace test {
namespace {

const Bytes kParameterSets = Cat({Sc4(), NonVcl(kVps), Sc4(), NonVcl(kSps), Sc4(), NonVcl(kPps)});

// Scans `stream` cut at `cuts`, chunk i marked with tag i; the units found.
std::vector<FoundUnit> FindUnits(AccessUnitFinder* finder, const Bytes& stream, const std::vector<size_t>& cuts) {
    std::vector<FoundUnit> units;
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : stream.size();
        ChunkMarks marks;
        marks.tag = static_cast<uint32_t>(i);
        marks.value = 100 + static_cast<int64_t>(i);
        for (size_t at = from; at < to;) {
            at += finder->Scan(stream.data() + at, to - at, marks);
            for (FoundUnit unit; finder->Pop(&unit);) units.push_back(unit);
        }
        from = to;
    }
    return units;
}

// The zero_byte of a 4-byte start code is the unit's first byte: the chunk
// that passed it names the unit, even when the rest of the start code and
// the whole NAL unit come later.
TEST(AccessUnitFinder, UnitCarriesTheMarksOfTheChunkWithItsFirstByte) {
    const Bytes first = Cat({kParameterSets, Sc3(), Slice(kIdrWRadl, true)});
    const Bytes second = Cat({Sc4(), Slice(kTrailR, true)});
    const Bytes third = Cat({Sc3(), NonVcl(kSeiPrefix), Sc3(), Slice(kTrailR, true)});
    const Bytes stream = Cat({first, second, third});
    // Chunks: [first + zero_byte of second) [00 00 01 ... of second, 00 of third) [rest]
    const size_t a = first.size() + 1;
    const size_t b = first.size() + second.size() + 1;
    AccessUnitFinder finder;
    std::vector<FoundUnit> units = FindUnits(&finder, stream, {a, b});
    finder.Finish();
    for (FoundUnit unit; finder.Pop(&unit);) units.push_back(unit);

    ASSERT_EQ(units.size(), 3u);
    const uint64_t starts[] = {0, first.size(), first.size() + second.size()};
    const uint32_t tags[] = {0, 0, 1};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(units[i].start, starts[i]);
        EXPECT_EQ(units[i].marks.tag, tags[i]);
        EXPECT_EQ(units[i].marks.value, 100 + tags[i]);
    }
    EXPECT_EQ(units[2].end, stream.size());
}

// Scanning stops where a unit is complete, at the header of the next unit's
// first slice, so that the caller can take it before the slice's bytes:
// KeepFrom then points at the next unit, whose prefix SEI came first.
TEST(AccessUnitFinder, StopsAtEachUnitAndKeepsTheNextUnitsBytes) {
    const Bytes first = Cat({kParameterSets, Sc3(), Slice(kIdrWRadl, true)});
    const Bytes lead = Cat({Sc3(), NonVcl(kSeiPrefix)});
    const Bytes slice = Cat({Sc3(), Slice(kTrailR, true, Bytes(1000, 0x5A))});
    const Bytes stream = Cat({first, lead, slice, slice});
    AccessUnitFinder finder;
    const size_t scanned = finder.Scan(stream.data(), stream.size());
    // Up to the third byte of the slice's NAL unit: its header and the flag.
    EXPECT_EQ(scanned, first.size() + lead.size() + 6);
    FoundUnit unit;
    ASSERT_TRUE(finder.Pop(&unit));
    EXPECT_EQ(unit.end, first.size());
    EXPECT_EQ(finder.KeepFrom(), first.size());
    EXPECT_EQ(finder.Scan(stream.data() + scanned, 1), 1u);
    EXPECT_FALSE(finder.Pop(&unit));
}

// Before any start code only what may begin one is kept.
TEST(AccessUnitFinder, KeepsNoGarbageButAStartCodeItMayEndWith) {
    const Bytes garbage = {0x12, 0x34, 0x00, 0x00, 0x00};
    AccessUnitFinder finder;
    EXPECT_EQ(finder.Scan(garbage.data(), garbage.size()), garbage.size());
    EXPECT_EQ(finder.KeepFrom(), 2u);
}

// A dropped unit is never handed out, even when its end comes later; the
// unit after it is, and KeepFrom passes the dropped bytes.
TEST(AccessUnitFinder, DroppedUnitIsSkippedAndTheNextOneComesOut) {
    const Bytes first = Cat({kParameterSets, Sc3(), Slice(kIdrWRadl, true, Bytes(100, 0x5A))});
    const Bytes second = Cat({Sc4(), Slice(kTrailR, true)});
    const Bytes stream = Cat({first, second, Sc3(), Slice(kTrailR, true)});
    AccessUnitFinder finder;
    EXPECT_EQ(finder.Scan(stream.data(), 50), 50u);
    finder.Drop();
    EXPECT_EQ(finder.KeepFrom(), 50u);
    std::vector<FoundUnit> units;
    for (size_t at = 50; at < stream.size();) {
        at += finder.Scan(stream.data() + at, stream.size() - at);
        for (FoundUnit unit; finder.Pop(&unit);) units.push_back(unit);
    }
    EXPECT_EQ(finder.KeepFrom(), first.size() + second.size());
    finder.Finish();
    for (FoundUnit unit; finder.Pop(&unit);) units.push_back(unit);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].start, first.size());
    EXPECT_EQ(units[0].end, first.size() + second.size());
    EXPECT_EQ(units[1].end, stream.size());
}

// Dropped in a unit that has no slice yet: what may begin a unit begins the
// next one there, and slices that continue the dropped picture go with it.
TEST(AccessUnitFinder, AfterADropTheNextUnitBeginsWhereOneMay) {
    const Bytes endless = Cat({Sc4(), Nal(kSps, Bytes(200, 0xFF))});
    const Bytes continuation = Cat({Sc3(), Slice(kTrailR, false)});
    const Bytes next = Cat({kParameterSets, Sc3(), Slice(kIdrWRadl, true)});
    const Bytes stream = Cat({endless, continuation, next, Sc3(), Slice(kTrailR, true)});
    AccessUnitFinder finder;
    EXPECT_EQ(finder.Scan(stream.data(), 100), 100u);
    EXPECT_FALSE(finder.Dropping());
    finder.Drop();
    EXPECT_TRUE(finder.Dropping());
    std::vector<FoundUnit> units;
    for (size_t at = 100; at < stream.size();) {
        at += finder.Scan(stream.data() + at, stream.size() - at);
        for (FoundUnit unit; finder.Pop(&unit);) units.push_back(unit);
    }
    EXPECT_FALSE(finder.Dropping());
    finder.Finish();
    for (FoundUnit unit; finder.Pop(&unit);) units.push_back(unit);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].start, endless.size() + continuation.size());
    EXPECT_EQ(units[0].end, endless.size() + continuation.size() + next.size());
    EXPECT_EQ(units[1].end, stream.size());
}

}  // namespace
}  // namespace test
}  // namespace h265dec
