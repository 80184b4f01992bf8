// A C++ program with names of its own that liborvel's core also has: linked with the
// archive, it keeps its own and the library keeps its.
#include <orvel/orvel.h>

#include <cstdio>
#include <string_view>

bool starts_with(std::string_view text, std::string_view prefix) { return text.size() >= prefix.size(); }

struct Limits {
    int memory = 7;
};

int main() {
    orvel_facts facts{};
    facts.ram_bytes = 16ULL << 30;
    orvel_classification result{};
    if (orvel_classify(&facts, sizeof facts, &result, sizeof result) != ORVEL_OK) return 1;
    std::printf("%d %d %d\n", static_cast<int>(starts_with("a", "bc")), Limits{}.memory, result.tier);
    return 0;
}
