#include "report/words.hpp"

#include <algorithm>
#include <cstdio>

#include "probe/gpu/gpu_candidate.hpp"

const char* gpu_kind_word(std::int32_t code) {
    switch (code) {
        case 0: return "none";
        case 1: return "integrated";
        case 2: return "unified";
        case 3: return "discrete";
    }
    return "unknown";
}

std::string gib_text(std::uint64_t bytes) {
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(bytes) / kGiB);
    return buf;
}

std::string vendor_word(std::uint64_t vendor_id) {
    if (const char* name = vendor_name(vendor_id)) return name;
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%04llx", static_cast<unsigned long long>(vendor_id));
    return buf;
}

void append_table(std::string& out, const std::vector<TableRow>& rows) {
    std::vector<std::size_t> width;
    for (const TableRow& row : rows) {
        width.resize(std::max(width.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
    }
    for (const TableRow& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line.append(width[i] - row[i].size() + 2, ' ');
        }
        line.erase(line.find_last_not_of(' ') + 1);
        out += line;
        out += '\n';
    }
}
