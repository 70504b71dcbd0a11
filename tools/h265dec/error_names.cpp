#include "error_names.h"

#include <algorithm>
#include <cstdio>

#include "h265dec/vcodec.h"

namespace h265dec {
namespace host {
namespace {

const ErrorInfo kErrors[] = {
    {H265DEC_ERROR_SIZE_CHANGE, "SIZE_CHANGE", "a sequence header changed the picture size"},
    {H265DEC_ERROR_NO_MEMORY, "NO_MEMORY", "the module could not obtain a buffer"},
    {H265DEC_ERROR_PICTURE_TOO_LARGE, "PICTURE_TOO_LARGE",
     "picture refused: more luma samples than the decoder's capacity"},
    {H265DEC_ERROR_REFUSED_IN_CALLBACK, "REFUSED_IN_CALLBACK",
     "a call from inside a drain's frame callback was refused"},
    {H265DEC_ERROR_ENGINE, "ENGINE", "core count outside 1..8"},
    {H265DEC_ERROR_FATAL, "FATAL", "the decoder could not go on"},
    {H265DEC_ERROR_NULL_HANDLE, "NULL_HANDLE", "request on a closed decoder"},
    {H265DEC_ERROR_BAD_HANDLE, "BAD_HANDLE", "request with a bad decoder handle"},
    {H265DEC_ERROR_NO_INSTANCE, "NO_INSTANCE", "request without a decoder instance"},
    {H265DEC_ERROR_NO_BUFFERS, "NO_BUFFERS", "no output buffers: no sequence header seen yet"},
    {H265DEC_ERROR_NULL_BUFFER, "NULL_BUFFER", "null output buffer"},
    {H265DEC_ERROR_EMPTY_BUFFER, "EMPTY_BUFFER", "empty output buffer"},
    {H265DEC_ERROR_NULL_DATA, "NULL_DATA", "null data"},
    {H265DEC_ERROR_SHORT_DATA, "SHORT_DATA", "an access unit of 4 bytes or fewer"},
    {H265DEC_ERROR_BUFFERS_TOO_SMALL, "BUFFERS_TOO_SMALL",
     "output buffers laid out for another sequence"},
    {H265DEC_ERROR_RECORD_SIZE, "RECORD_SIZE", "an engine record of the wrong size"},
    {H265DEC_ERROR_BAD_PARAMETER_SET, "BAD_PARAMETER_SET", "a malformed VPS, SPS or PPS"},
    {H265DEC_ERROR_DAMAGED_STREAM, "DAMAGED_STREAM",
     "picture damaged: the decoder reported damage in the picture data"},
    {H265DEC_ERROR_UNSUPPORTED, "UNSUPPORTED", "a stream feature the decoder cannot handle"},
    {H265DEC_ERROR_BAD_COMMAND, "BAD_COMMAND", "unknown engine command"},
    {H265DEC_ERROR_ENGINE_NO_MEMORY, "ENGINE_NO_MEMORY", "the decoder ran out of memory"},
};

int Bits(uint32_t v) { return __builtin_popcount(v); }

}  // namespace

AddedErrors ReadAddedErrors(uint32_t before, uint32_t after) {
    AddedErrors out;
    uint32_t left = after & ~before;
    while (left != 0) {
        // Most new bits covered first; among those the code with the fewest
        // bits, so 0x2A is not read as 0x2B.
        int bestCover = 0;
        int bestSize = 0;
        for (const ErrorInfo& e : kErrors) {
            if ((e.code & ~after) != 0) continue;
            const int cover = Bits(e.code & left);
            if (cover > bestCover || (cover == bestCover && Bits(e.code) < bestSize)) {
                bestCover = cover;
                bestSize = Bits(e.code);
            }
        }
        if (bestCover == 0) break;
        std::vector<const ErrorInfo*> choice;
        uint32_t covered = 0;
        for (const ErrorInfo& e : kErrors) {
            if ((e.code & ~after) != 0 || Bits(e.code & left) != bestCover ||
                Bits(e.code) != bestSize)
                continue;
            if (choice.empty()) {
                covered = e.code & left;
            } else if ((e.code & left) != covered) {
                continue;  // explains other bits: its own round decides
            }
            choice.push_back(&e);
        }
        out.choices.push_back(choice);
        left &= ~covered;
    }
    out.unexplained = left;
    return out;
}

AddedErrors NameCodes(const uint32_t* codes, size_t count) {
    AddedErrors out;
    for (size_t i = 0; i < count; ++i) {
        const ErrorInfo* known = nullptr;
        for (const ErrorInfo& e : kErrors) {
            if (e.code == codes[i]) known = &e;
        }
        if (known != nullptr) {
            out.choices.push_back({known});
        } else {
            out.unexplained |= codes[i];
        }
    }
    return out;
}

bool HoldsCode(const AddedErrors& read, uint32_t code) {
    return std::any_of(read.choices.begin(), read.choices.end(),
                       [code](const std::vector<const ErrorInfo*>& choice) {
                           return choice.size() == 1 && choice.front()->code == code;
                       });
}

std::string DescribeCodes(const AddedErrors& read) {
    std::string text;
    char code[16];
    for (const auto& choice : read.choices) {
        if (!text.empty()) text += "; ";
        if (choice.size() == 1) {
            std::snprintf(code, sizeof code, "0x%X", choice.front()->code);
            text += std::string(choice.front()->text) + " (" + code + " " + choice.front()->name + ")";
        } else {
            text += "one of " + ChoiceName(choice);
        }
    }
    if (read.unexplained != 0) {
        std::snprintf(code, sizeof code, "0x%X", read.unexplained);
        text += std::string(text.empty() ? "" : "; ") + "unknown code " + code;
    }
    return text;
}

std::string ChoiceName(const std::vector<const ErrorInfo*>& choice) {
    std::string name;
    for (const ErrorInfo* e : choice) {
        if (!name.empty()) name += " or ";
        name += e->name;
    }
    return name;
}

}  // namespace host
}  // namespace h265dec
