#include "numbered_name.h"

#include <cctype>

namespace h265dec {
namespace host {

bool NumberedName::Parse(const std::string& name, std::string* error) {
    *this = NumberedName();
    std::string* part = &before_;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            *part += name[i];
            continue;
        }
        if (i + 1 < name.size() && name[i + 1] == '%') {
            *part += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        const bool zeros = j < name.size() && name[j] == '0';
        if (zeros) ++j;
        int width = 0;
        while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j])) && width < 100)
            width = width * 10 + (name[j++] - '0');
        if (j >= name.size() || name[j] != 'd' || width >= 100) {
            *error = name + ": '" + name.substr(i, j + 1 - i) +
                     "' is no picture number (%d, %03d; %% for a percent sign)";
            return false;
        }
        if (numbered_) {
            *error = name + ": one picture number at most";
            return false;
        }
        numbered_ = true;
        zeros_ = zeros;
        width_ = width;
        part = &after_;
        i = j;
    }
    return true;
}

std::string NumberedName::For(uint64_t number) const {
    if (!numbered_) return before_;
    std::string digits = std::to_string(number);
    if (digits.size() < static_cast<size_t>(width_))
        digits.insert(0, static_cast<size_t>(width_) - digits.size(), zeros_ ? '0' : ' ');
    return before_ + digits + after_;
}

}  // namespace host
}  // namespace h265dec
