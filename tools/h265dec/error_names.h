// Names for the bits of the module's error word.
#ifndef H265DEC_TOOLS_ERROR_NAMES_H
#define H265DEC_TOOLS_ERROR_NAMES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace h265dec {
namespace host {

struct ErrorInfo {
    uint32_t code;
    const char* name;  // the header's constant without its H265DEC_ERROR_ prefix
    const char* text;  // for a person reading the message
};

// The word is a union of codes whose bits overlap, so the whole word cannot
// be read back into codes. What one call added mostly can: the fewest codes,
// each wholly present in the word after the call, that cover the new bits.
// When several codes would explain the same bits equally well they are all
// listed, as one choice.
struct AddedErrors {
    std::vector<std::vector<const ErrorInfo*>> choices;  // each: one code, or codes tied
    uint32_t unexplained = 0;                            // new bits no code accounts for
};
AddedErrors ReadAddedErrors(uint32_t before, uint32_t after);

// The codes a module lists (key 269), each named exactly: one choice of one
// code each; a code the table does not know goes into `unexplained`.
AddedErrors NameCodes(const uint32_t* codes, size_t count);

// Whether `code` itself, not a tie that includes it, is among the choices.
bool HoldsCode(const AddedErrors& read, uint32_t code);

// "text (0xCODE NAME)" for each choice, joined by "; ".
std::string DescribeCodes(const AddedErrors& read);

// "NAME" for one code, "A or B" for a tie.
std::string ChoiceName(const std::vector<const ErrorInfo*>& choice);

}  // namespace host
}  // namespace h265dec

#endif  // H265DEC_TOOLS_ERROR_NAMES_H
