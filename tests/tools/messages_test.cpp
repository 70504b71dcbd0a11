#include "messages.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace h265dec {
namespace host {
namespace {

// What the calls in `say` print on standard error.
template <typename Say>
std::string Stderr(Say say) {
    std::fflush(stderr);
    std::FILE* file = std::tmpfile();
    const int saved = dup(2);
    dup2(fileno(file), 2);
    say();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    std::rewind(file);
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
    std::fclose(file);
    return text;
}

TEST(Messages, ARepeatedMessageIsCountedNotRepeated) {
    const std::string text = Stderr([] {
        Error("access unit %d: damaged", 3);
        Error("access unit %d: damaged", 3);
        Error("access unit %d: damaged", 3);
        Error("access unit %d: damaged", 4);
        Note("summary");
        FlushRepeats();
    });
    EXPECT_EQ(text,
              "h265dec: access unit 3: damaged\n"
              "h265dec: (the same 2 more time(s))\n"
              "h265dec: access unit 4: damaged\n"
              "h265dec: summary\n");
}

TEST(Messages, QuietKeepsErrorsOnly) {
    const std::string text = Stderr([] {
        SetQuiet(true);
        Note("summary");
        Error("refused");
        SetQuiet(false);
        FlushRepeats();
    });
    EXPECT_EQ(text, "h265dec: refused\n");
}

}  // namespace
}  // namespace host
}  // namespace h265dec
