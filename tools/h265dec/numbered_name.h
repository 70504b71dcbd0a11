// Output names that number their pictures as ffmpeg's image2 does: one
// printf-style %d, %Nd or %0Nd (frame%03d.png: frame000.png, frame001.png,
// ...), %% for a percent sign.
#ifndef H265DEC_TOOLS_NUMBERED_NAME_H
#define H265DEC_TOOLS_NUMBERED_NAME_H

#include <cstdint>
#include <string>

namespace h265dec {
namespace host {

class NumberedName {
public:
    // Reads `name`; false, with the reason in `error`, when a % is neither a
    // number nor %%, or when there is more than one number.
    bool Parse(const std::string& name, std::string* error);

    // True when the name holds a number; without one it names one file.
    bool numbered() const { return numbered_; }

    // The name with the number filled in.
    std::string For(uint64_t number) const;

private:
    std::string before_;
    std::string after_;
    int width_ = 0;
    bool zeros_ = false;
    bool numbered_ = false;
};

}  // namespace host
}  // namespace h265dec

#endif  // H265DEC_TOOLS_NUMBERED_NAME_H
