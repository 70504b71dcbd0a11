// An invariant of a fuzz entry: a broken one aborts, which libFuzzer and the
// corpus replay both report as a finding.
#ifndef H265DEC_TESTS_FUZZ_FUZZ_CHECK_H
#define H265DEC_TESTS_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                           \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
            std::abort();                                                          \
        }                                                                          \
    } while (0)

#endif  // H265DEC_TESTS_FUZZ_FUZZ_CHECK_H
