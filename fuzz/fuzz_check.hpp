// A failed property ends the fuzzing run with a crash, which libFuzzer saves as an
// artifact.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                        \
    do {                                                                             \
        if (!(condition)) {                                                          \
            std::fprintf(stderr, "property failed at %s:%d: %s\n", __FILE__, __LINE__, \
                         #condition);                                                \
            std::abort();                                                            \
        }                                                                            \
    } while (0)

inline bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
