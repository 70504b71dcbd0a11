#include "error_names.h"

#include <gtest/gtest.h>

#include <string>

namespace h265dec {
namespace host {
namespace {

std::string Read(uint32_t before, uint32_t after, uint32_t* unexplained) {
    const AddedErrors added = ReadAddedErrors(before, after);
    std::string out;
    for (const auto& choice : added.choices) out += (out.empty() ? "" : " | ") + ChoiceName(choice);
    *unexplained = added.unexplained;
    return out;
}

// Codes share bits (0x2A is inside 0x2B, 0x2000 inside every engine code),
// so a fault here names the wrong error.
TEST(ReadAddedErrors, NamesWhatOneCallAdded) {
    struct Case {
        uint32_t before, after;
        const char* names;
        uint32_t unexplained;
    };
    const Case cases[] = {
        {0, 0, "", 0},
        {0x2031, 0x2031, "", 0},
        {0, 0x2031, "DAMAGED_STREAM", 0},
        {0, 0x2A, "SIZE_CHANGE", 0},
        {0, 0x2B, "NO_MEMORY", 0},
        {0, 0x2C, "PICTURE_TOO_LARGE", 0},
        {0, 0x402B, "ENGINE_NO_MEMORY", 0},
        {0, 0x2027, "SHORT_DATA", 0},
        {0x2031, 0x203B, "SIZE_CHANGE", 0},
        {0x2A, 0x203B, "DAMAGED_STREAM", 0},
        {0x2A, 0x202F, "SHORT_DATA", 0},
        // 0x2C | 0x2017 = 0x2C | 0x201B = 0x2C | 0x2033: the word cannot tell.
        {0x2C, 0x203F, "NO_INSTANCE or NO_BUFFERS or BAD_COMMAND", 0},
        {0, 0x80000000u, "", 0x80000000u},
        {0, 0x80002031u, "DAMAGED_STREAM", 0x80000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "0x" << c.before << " -> 0x" << c.after);
        uint32_t unexplained = 0;
        EXPECT_EQ(Read(c.before, c.after, &unexplained), c.names);
        EXPECT_EQ(unexplained, c.unexplained);
    }
}

// Listed codes are named one by one, exactly, whatever bits they share.
TEST(NameCodes, NamesEachListedCodeExactly) {
    const uint32_t codes[] = {0x2B, 0x2A, 0x402B, 0x2033, 0x2D, 0x7777};
    const AddedErrors named = NameCodes(codes, 6);
    std::string out;
    for (const auto& choice : named.choices) out += (out.empty() ? "" : " | ") + ChoiceName(choice);
    EXPECT_EQ(out, "NO_MEMORY | SIZE_CHANGE | ENGINE_NO_MEMORY | BAD_COMMAND | REFUSED_IN_CALLBACK");
    EXPECT_EQ(named.unexplained, 0x7777u);
    EXPECT_TRUE(HoldsCode(named, 0x2A));
    EXPECT_FALSE(HoldsCode(NameCodes(codes, 1), 0x2A));
    EXPECT_EQ(DescribeCodes(NameCodes(codes + 2, 1)), "the decoder ran out of memory (0x402B ENGINE_NO_MEMORY)");
}

}  // namespace
}  // namespace host
}  // namespace h265dec
