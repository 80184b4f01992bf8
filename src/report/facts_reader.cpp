#include "report/facts_reader.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

#include "classify/fact.hpp"
#include "report/escape.hpp"

namespace {

constexpr std::size_t kKeyShown = 64;  // longer keys are cut in messages

FactsError type_error(const std::string& message) {
    return FactsError(FactsError::Kind::Type, message);
}
FactsError value_error(const std::string& message) {
    return FactsError(FactsError::Kind::Value, message);
}

std::string described(const InputValue& value) {
    switch (value.kind) {
        case InputValue::Kind::Integer: return "an integer";
        case InputValue::Kind::Bool: return "a boolean";
        case InputValue::Kind::Float: return "a float";
        case InputValue::Kind::String: return "a string";
        case InputValue::Kind::Null: return "null";
        case InputValue::Kind::Array: return "an array";
        case InputValue::Kind::Object: return "an object";
        case InputValue::Kind::Other: return value.type_name;
    }
    return "something else";
}

std::optional<Fact> fact_named(const std::string& key) {
    for (Fact fact : kFacts) {
        if (key == fact_name(fact)) return fact;
    }
    return std::nullopt;
}

FactValue checked(Fact fact, const InputValue& value) {
    const std::string key = quoted_key(fact_name(fact));
    FactValue out;
    out.type = fact_type(fact);
    if (out.type == FactType::Flag) {
        if (value.kind != InputValue::Kind::Bool) {
            throw type_error(key + " must be a boolean, not " + described(value));
        }
        out.flag = value.flag;
        return out;
    }
    if (value.kind != InputValue::Kind::Integer) {
        throw type_error(key + " must be an integer, not " + described(value));
    }
    const bool zero = value.fits && value.magnitude == 0;  // "-0" is 0
    if (out.type == FactType::Bytes) {
        if (!value.fits || (value.negative && !zero)) {
            throw value_error(key + " is out of range: 0 to " +
                              std::to_string(std::numeric_limits<std::uint64_t>::max()));
        }
        out.bytes = value.magnitude;
        return out;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
    if (!value.fits || value.magnitude > kMax + (value.negative ? 1 : 0)) {
        throw value_error(key + " is out of range: " +
                          std::to_string(std::numeric_limits<std::int32_t>::min()) + " to " +
                          std::to_string(std::numeric_limits<std::int32_t>::max()));
    }
    const std::int64_t magnitude = static_cast<std::int64_t>(value.magnitude);
    out.count = static_cast<std::int32_t>(value.negative ? -magnitude : magnitude);
    return out;
}

}  // namespace

HwFacts facts_from_fields(const InputFields& fields) {
    HwFacts facts;
    std::uint8_t seen = 0;
    for (const auto& [key, value] : fields) {
        const std::optional<Fact> fact = fact_named(key);
        if (!fact) throw value_error("unknown key " + quoted_key(key));
        const auto bit = static_cast<std::uint8_t>(1U << static_cast<unsigned>(*fact));
        if (seen & bit) throw value_error("duplicate key " + quoted_key(key));
        seen |= bit;
        set_fact(facts, *fact, checked(*fact, value));
    }
    for (Fact fact : kFacts) {
        if (!(seen & (1U << static_cast<unsigned>(fact)))) {
            throw value_error("missing key " + quoted_key(fact_name(fact)));
        }
    }
    return facts;
}

namespace {

// What `--format json` prints around the facts; these keys are read past.
bool is_envelope_key(const std::string& key) {
    return key == "tier" || key == "reason" || key == "rules" || key == "facts";
}

// A document with "facts", or with the output's other keys and none of a record's, is
// the whole output; anything else is a bare facts object. A record with a stray
// "rules" is then a record with an unknown key, and the message names that key.
bool is_envelope(const InputFields& top) {
    bool envelope_key = false;
    bool fact_key = false;
    for (const auto& member : top) {
        if (member.first == "facts") return true;
        envelope_key = envelope_key || is_envelope_key(member.first);
        fact_key = fact_key || fact_named(member.first).has_value();
    }
    return envelope_key && !fact_key;
}

// A number that a double cannot hold (1e999, an integer of 310 digits), valid JSON as
// it is, where it stood.
struct HugeNumber {
    std::size_t ordinal;  // among the document's numbers, from 0
    std::string literal;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The whole of `s` is a JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view s) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        return i > start;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == s.size();
}

// What nlohmann's parser makes of the literal: it reads a number that does not fit 64
// bits with strtod, in the locale's decimal point, and stops the whole parse when that
// overflows.
bool overflows_a_double(std::string literal) {
    // Below 1e300 without an exponent: fits, and no strtod for most numbers.
    if (literal.size() < 300 && literal.find_first_of("eE") == std::string::npos) return false;
    const char point = *std::localeconv()->decimal_point;
    std::replace(literal.begin(), literal.end(), '.', point);
    return std::isinf(std::strtod(literal.c_str(), nullptr));
}

// nlohmann's parser gives up at a number beyond a double, though the grammar allows it,
// so each such number (outside strings) is overwritten in `text` by a 0 padded with
// blanks, which keeps every offset, and returned for the collector to put back. Only
// whole valid numbers are replaced: the document stays exactly as valid as it was.
std::vector<HugeNumber> take_huge_numbers(std::string& text) {
    std::vector<HugeNumber> huge;
    std::size_t ordinal = 0;
    bool in_string = false;
    const auto number_char = [](char c) {
        return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (in_string) {
            in_string = c != '"';
            i += c == '\\' ? 2 : 1;
        } else if (c == '"') {
            in_string = true;
            ++i;
        } else if (c == '-' || is_digit(c)) {
            std::size_t end = i;
            while (end < text.size() && number_char(text[end])) ++end;
            const std::string_view literal = std::string_view(text).substr(i, end - i);
            if (is_json_number(literal) && overflows_a_double(std::string(literal))) {
                huge.push_back({ordinal, std::string(literal)});
                text.replace(i, end - i, "0" + std::string(end - i - 1, ' '));
            }
            ++ordinal;
            i = end;
        } else {
            ++i;
        }
    }
    return huge;
}

// Collects the members of the top-level object and of a top-level "facts" object with
// the values reduced to InputValue; deeper values only count as arrays or objects. The
// numbers taken out of the text come back here as what they were: an integer literal
// beyond 64 bits is an integer out of range, not a float.
class Collector {
public:
    using json = nlohmann::json;

    explicit Collector(std::vector<HugeNumber> huge) : huge_(std::move(huge)) {}

    InputValue::Kind root = InputValue::Kind::Null;
    InputFields top;
    InputFields facts;
    std::optional<std::string> parse_failure;
    std::size_t failure_offset = 0;  // bytes read when the parser stopped

    bool null() { return scalar(InputValue{}); }
    bool boolean(bool b) {
        InputValue v;
        v.kind = InputValue::Kind::Bool;
        v.flag = b;
        return scalar(v);
    }
    bool number_integer(json::number_integer_t n) {
        InputValue v;
        v.kind = InputValue::Kind::Integer;
        v.negative = n < 0;
        v.magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
        return number(v);
    }
    bool number_unsigned(json::number_unsigned_t n) {
        InputValue v;
        v.kind = InputValue::Kind::Integer;
        v.magnitude = n;
        return number(v);
    }
    bool number_float(json::number_float_t, const json::string_t& literal) {
        return number(is_integer_literal(literal) ? too_big(literal) : kind(InputValue::Kind::Float));
    }
    bool string(json::string_t&) { return scalar(kind(InputValue::Kind::String)); }
    bool binary(json::binary_t&) {
        InputValue v = kind(InputValue::Kind::Other);
        v.type_name = "binary data";
        return scalar(v);
    }
    bool start_object(std::size_t) { return open(InputValue::Kind::Object); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(InputValue::Kind::Array); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
        key_ = k;
        return true;
    }
    bool parse_error(std::size_t offset, const std::string&, const nlohmann::detail::exception& e) {
        failure_offset = offset;
        parse_failure = e.what();
        return false;
    }

private:
    static bool is_integer_literal(const std::string& s) {
        return s.find_first_of(".eE") == std::string::npos && !s.empty();
    }
    static InputValue kind(InputValue::Kind k) {
        InputValue v;
        v.kind = k;
        return v;
    }
    static InputValue too_big(const std::string& literal) {
        InputValue v = kind(InputValue::Kind::Integer);
        v.negative = literal[0] == '-';
        v.fits = false;
        return v;
    }

    // Every number in document order, the ones taken out of the text put back.
    bool number(const InputValue& value) {
        const std::size_t ordinal = numbers_++;
        if (next_huge_ < huge_.size() && huge_[next_huge_].ordinal == ordinal) {
            const std::string& literal = huge_[next_huge_++].literal;
            return scalar(is_integer_literal(literal) ? too_big(literal)
                                                      : kind(InputValue::Kind::Float));
        }
        return scalar(value);
    }
    bool scalar(const InputValue& value) {
        if (depth_ == 0) {
            root = value.kind;
        } else if (depth_ == 1) {
            top.emplace_back(key_, value);
        } else if (depth_ == 2 && in_facts_) {
            facts.emplace_back(key_, value);
        }
        return true;
    }
    bool open(InputValue::Kind k) {
        if (depth_ == 0) {
            root = k;
        } else if (depth_ == 1) {
            top.emplace_back(key_, kind(k));
            in_facts_ = k == InputValue::Kind::Object && key_ == "facts" && !facts_seen_;
            facts_seen_ = facts_seen_ || in_facts_;
        } else if (depth_ == 2 && in_facts_) {
            facts.emplace_back(key_, kind(k));
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        if (depth_ == 1) in_facts_ = false;
        return true;
    }

    std::vector<HugeNumber> huge_;
    std::size_t next_huge_ = 0;
    std::size_t numbers_ = 0;
    std::size_t depth_ = 0;
    bool in_facts_ = false;
    bool facts_seen_ = false;
    std::string key_;
};

// nlohmann's messages start with "[json.exception.parse_error.101] parse error at
// line 1, column 5: "; keep what a person needs, with the place counted here the same
// way for every kind of fault. What it last read is the input's own bytes, escaped.
std::string parse_message(const std::string& what, std::string_view text, std::size_t offset) {
    std::string detail = what;
    const std::size_t tag = detail.find("] ");
    if (tag != std::string::npos) detail.erase(0, tag + 2);
    const std::string lead = "parse error at ";
    if (detail.compare(0, lead.size(), lead) == 0) {
        detail.erase(0, detail.find(": ", lead.size()) + 2);
    }
    const std::string last_read = "; last read: '";
    const std::size_t read = detail.find(last_read);
    if (read != std::string::npos) {
        const std::size_t start = read + last_read.size();
        detail = detail.substr(0, start) + escaped(std::string_view(detail).substr(start));
    }
    const std::string_view before = text.substr(0, std::min(offset, text.size()));
    std::size_t line = 1;
    for (char c : before) line += c == '\n';
    const std::size_t newline = before.rfind('\n');
    const std::size_t column = newline == std::string_view::npos ? offset : offset - newline - 1;
    return "malformed JSON at line " + std::to_string(line) + ", column " +
           std::to_string(column) + ": " + detail;
}

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::string quoted_key(std::string_view key) {
    std::size_t shown = std::min(key.size(), kKeyShown);
    // A cut inside a character would show its first bytes as strays.
    for (int back = 0; back < 3 && shown < key.size() && shown > 0 &&
                       (static_cast<unsigned char>(key[shown]) & 0xC0) == 0x80;
         ++back) {
        --shown;
    }
    std::string out = "\"";
    for (char c : escaped(key.substr(0, shown))) {
        if (c == '"') out += '\\';
        out += c;
    }
    if (shown < key.size()) out += "...";
    return out + '"';
}

HwFacts read_facts(std::string_view text) {
    if (blank(text)) throw value_error("empty input");
    std::string parsed_text(text);
    Collector collector(take_huge_numbers(parsed_text));
    const bool parsed =
        nlohmann::json::sax_parse(parsed_text.begin(), parsed_text.end(), &collector);
    if (!parsed) {
        throw value_error(
            parse_message(collector.parse_failure.value_or(""), text, collector.failure_offset));
    }
    // The parser takes a NUL byte for the end of its input: whatever follows it would be
    // read past.
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos) {
        throw value_error(parse_message("a NUL byte after the document", text, nul + 1));
    }
    if (collector.root != InputValue::Kind::Object) {
        InputValue root;
        root.kind = collector.root;
        throw type_error("the document must be a JSON object, not " + described(root));
    }

    if (!is_envelope(collector.top)) return facts_from_fields(collector.top);

    std::vector<std::string> given;
    for (const auto& [key, value] : collector.top) {
        if (!is_envelope_key(key)) throw value_error("unknown key " + quoted_key(key));
        if (std::find(given.begin(), given.end(), key) != given.end()) {
            throw value_error("duplicate key " + quoted_key(key));
        }
        given.push_back(key);
        if (key == "facts" && value.kind != InputValue::Kind::Object) {
            throw type_error(quoted_key(key) + " must be an object, not " + described(value));
        }
    }
    if (std::find(given.begin(), given.end(), "facts") == given.end()) {
        throw value_error("missing key " + quoted_key("facts"));
    }
    return facts_from_fields(collector.facts);
}
