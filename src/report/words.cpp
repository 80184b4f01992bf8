#include "report/words.hpp"

const char* gpu_kind_word(std::int32_t code) {
    switch (code) {
        case 0: return "none";
        case 1: return "integrated";
        case 2: return "unified";
        case 3: return "discrete";
    }
    return "unknown";
}
