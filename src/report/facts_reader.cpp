#include "report/facts_reader.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "classify/fact.hpp"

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

// Checks the fields given so far; a complete record also has every key.
HwFacts check_fields(const InputFields& fields, bool complete) {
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
    if (complete) {
        for (Fact fact : kFacts) {
            if (!(seen & (1U << static_cast<unsigned>(fact)))) {
                throw value_error("missing key " + quoted_key(fact_name(fact)));
            }
        }
    }
    return facts;
}

// What `--format json` prints around the facts; these keys are read past.
bool is_envelope_key(const std::string& key) {
    return key == "tier" || key == "reason" || key == "rules" || key == "facts";
}

// A document with any of those keys is the whole output, else the bare facts object.
bool is_envelope(const InputFields& top) {
    for (const auto& member : top) {
        if (is_envelope_key(member.first)) return true;
    }
    return false;
}

// Collects the members of the top-level object and of a top-level "facts" object with
// the values reduced to InputValue; deeper values only count as arrays or objects.
// The parser hands over integer literals as written, so one beyond 64 bits is an
// integer out of range here, not a float.
class Collector {
public:
    using json = nlohmann::json;

    InputValue::Kind root = InputValue::Kind::Null;
    InputFields top;
    InputFields facts;
    // Where an integer the parser could not hold even as a double was collected; the
    // parse stops there.
    enum class Where { Nowhere, Top, Facts };
    Where too_big_in = Where::Nowhere;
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
        return scalar(v);
    }
    bool number_unsigned(json::number_unsigned_t n) {
        InputValue v;
        v.kind = InputValue::Kind::Integer;
        v.magnitude = n;
        return scalar(v);
    }
    bool number_float(json::number_float_t, const json::string_t& literal) {
        return scalar(is_integer_literal(literal) ? too_big(literal) : kind(InputValue::Kind::Float));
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
    bool parse_error(std::size_t offset, const std::string& token,
                     const nlohmann::detail::exception& e) {
        failure_offset = offset;
        // An integer literal too long even for a double is still an integer: recorded
        // as one out of range where the check will read it.
        if (e.id == 406 && is_integer_literal(token) && collecting()) {
            scalar(too_big(token));
            too_big_in = depth_ == 1 ? Where::Top : Where::Facts;
        }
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
    // A value at depth 1 (a top-level member) or 2 inside the first "facts" object.
    bool collecting() const {
        return root == InputValue::Kind::Object && (depth_ == 1 || (depth_ == 2 && in_facts_));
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

    std::size_t depth_ = 0;
    bool in_facts_ = false;
    bool facts_seen_ = false;
    std::string key_;
};

// nlohmann's messages start with "[json.exception.parse_error.101] parse error at
// line 1, column 5: "; keep what a person needs, with the place counted here the same
// way for every kind of fault.
std::string parse_message(const std::string& what, std::string_view text, std::size_t offset) {
    std::string detail = what;
    const std::size_t tag = detail.find("] ");
    if (tag != std::string::npos) detail.erase(0, tag + 2);
    const std::string lead = "parse error at ";
    if (detail.compare(0, lead.size(), lead) == 0) {
        detail.erase(0, detail.find(": ", lead.size()) + 2);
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
    const bool cut = key.size() > kKeyShown;
    const std::string shown(key.substr(0, kKeyShown));
    // JSON's escaping keeps a key with control characters on one line.
    std::string out =
        nlohmann::json(shown).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (cut) out.insert(out.size() - 1, "...");
    return out;
}

HwFacts facts_from_fields(const InputFields& fields) { return check_fields(fields, true); }

HwFacts read_facts(std::string_view text) {
    if (blank(text)) throw value_error("empty input");
    Collector collector;
    const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &collector);
    if (collector.too_big_in == Collector::Where::Facts) {
        // The parse stopped at that integer: the fields before it and the integer
        // itself decide the fault (check_fields throws at the latest at the integer).
        check_fields(collector.facts, false);
    } else if (collector.too_big_in == Collector::Where::Top) {
        if (!is_envelope(collector.top)) check_fields(collector.top, false);
    }
    if (!parsed) {
        throw value_error(
            parse_message(collector.parse_failure.value_or(""), text, collector.failure_offset));
    }
    if (collector.root != InputValue::Kind::Object) {
        InputValue root;
        root.kind = collector.root;
        throw type_error("the document must be a JSON object, not " + described(root));
    }

    if (!is_envelope(collector.top)) return facts_from_fields(collector.top);

    bool facts_given = false;
    for (const auto& [key, value] : collector.top) {
        if (!is_envelope_key(key)) throw value_error("unknown key " + quoted_key(key));
        if (key != "facts") continue;
        if (facts_given) throw value_error("duplicate key " + quoted_key(key));
        facts_given = true;
        if (value.kind != InputValue::Kind::Object) {
            throw type_error(quoted_key(key) + " must be an object, not " + described(value));
        }
    }
    if (!facts_given) throw value_error("missing key " + quoted_key("facts"));
    return facts_from_fields(collector.facts);
}
