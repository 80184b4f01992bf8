#pragma once

// The hardware tiers and the classifier's answer.

#include <cstdint>
#include <string>

// Hardware tiers, lowest first; codes compare as the tiers do.
enum class Orvel : std::int32_t {
    Mini = 0,
    User = 1,
    Developer = 2,
    Workstation = 3,
    Rig = 4,
};

// A tier and the text naming the rules that chose it.
struct Classification {
    Orvel tier = Orvel::Mini;
    std::string reason;
};
