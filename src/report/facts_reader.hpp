#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "probe/hw_facts.hpp"

// One value given for a key of a recorded facts record, from JSON or from a Python
// mapping, reduced to what the check needs.
struct InputValue {
    enum class Kind { Integer, Bool, Float, String, Null, Array, Object, Other };
    Kind kind = Kind::Null;
    // Integer: sign and magnitude, and whether the magnitude fits in 64 bits at all.
    bool negative = false;
    bool fits = true;
    std::uint64_t magnitude = 0;
    // Bool.
    bool flag = false;
    // Other: what the value is, for the message.
    std::string type_name;
};

// Keys with their values, in the order they were given.
using InputFields = std::vector<std::pair<std::string, InputValue>>;

// A record that cannot be read. The message names the key; its kind tells a value of
// the wrong type (TypeError in Python) from everything else (ValueError).
class FactsError : public std::runtime_error {
public:
    enum class Kind { Type, Value };
    FactsError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The record from exactly the eight keys: no key missing, unknown or repeated, each of
// its field's type (a bool is not an integer, an integer not a bool, no floats) and
// range (byte counts 0 to 2^64-1, counts signed 32-bit). Throws FactsError for the
// first fault in the order given, then for the first missing key in record order.
HwFacts facts_from_fields(const InputFields& fields);

// The record from what `--format json` prints or from its bare "facts" object, checked
// as above. A document with "facts", or with no key but "tier", "reason" and "rules",
// is the output: each of its keys given once, "tier", "reason" and "rules" holding any
// JSON, read past. Anything else is a bare facts object. Malformed JSON (anything after
// the document, a NUL byte included), an empty input and a document that is not an
// object are FactsError too.
HwFacts read_facts(std::string_view text);

// `key` as a message shows it: quoted, escaped (report/escape.hpp, a quote as \"), and
// cut to its first 64 bytes, "..." after them, when longer.
std::string quoted_key(std::string_view key);
