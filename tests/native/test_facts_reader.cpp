#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "classify/classify.hpp"
#include "classify/explain.hpp"
#include "classify/fact.hpp"
#include "report/escape.hpp"
#include "report/facts_reader.hpp"
#include "report/render.hpp"

namespace {

using Kind = FactsError::Kind;

const std::string kRecord =
    R"({"ram_bytes":17179869184,"physical_cores":8,"logical_threads":16,"gpu_kind":3,)"
    R"("vram_bytes":12884901888,"has_discrete_gpu":true,"is_apple_silicon":false,)"
    R"("is_intel_arc":false})";

// kRecord with the value of `key` replaced by `value` (the text up to the next comma or
// brace), or the key and its value dropped when `value` is null.
std::string with(const std::string& key, const char* value) {
    std::string text = kRecord;
    const std::size_t at = text.find("\"" + key + "\":");
    const std::size_t start = at + key.size() + 3;
    const std::size_t end = text.find_first_of(",}", start);
    if (value != nullptr) return text.replace(start, end - start, value);
    const bool last = text[end] == '}';
    return text.erase(last ? at - 1 : at, end - at + (last ? 1 : 1));
}

bool same(const HwFacts& a, const HwFacts& b) {
    return a.ram_bytes == b.ram_bytes && a.physical_cores == b.physical_cores &&
           a.logical_threads == b.logical_threads && a.gpu_kind == b.gpu_kind &&
           a.vram_bytes == b.vram_bytes && a.has_discrete_gpu == b.has_discrete_gpu &&
           a.is_apple_silicon == b.is_apple_silicon && a.is_intel_arc == b.is_intel_arc;
}

struct BadCase {
    const char* name;
    std::string text;
    Kind kind;
    const char* message;
};

const std::string k65Bits = "36893488147419103232";  // 2^65
const std::string kHugeInteger = std::string(400, '9');  // beyond even a double

const BadCase kBad[] = {
    {"unknown key", R"({"cpu":1,)" + kRecord.substr(1), Kind::Value, R"(unknown key "cpu")"},
    {"unknown key kept on one line", R"({"a\nb":1})", Kind::Value, R"(unknown key "a\nb")"},
    {"unknown key with a control character, a quote and a backslash", R"({"a\u0001\"\\":1})",
     Kind::Value, R"(unknown key "a\u0001\"\\")"},
    {"a stray rules in a bare record", R"({"rules":[],)" + kRecord.substr(1), Kind::Value,
     R"(unknown key "rules")"},
    {"a stray tier after a bare record", kRecord.substr(0, kRecord.size() - 1) + R"(,"tier":"User"})",
     Kind::Value, R"(unknown key "tier")"},
    {"repeated key", kRecord.substr(0, kRecord.size() - 1) + R"(,"gpu_kind":1})", Kind::Value,
     R"(duplicate key "gpu_kind")"},
    {"bool for an integer", with("ram_bytes", "true"), Kind::Type,
     R"("ram_bytes" must be an integer, not a boolean)"},
    {"integer for a bool", with("is_intel_arc", "1"), Kind::Type,
     R"("is_intel_arc" must be a boolean, not an integer)"},
    {"float", with("physical_cores", "8.0"), Kind::Type,
     R"("physical_cores" must be an integer, not a float)"},
    {"exponent", with("vram_bytes", "1e9"), Kind::Type,
     R"("vram_bytes" must be an integer, not a float)"},
    {"string", with("gpu_kind", R"("3")"), Kind::Type, R"("gpu_kind" must be an integer, not a string)"},
    {"null", with("has_discrete_gpu", "null"), Kind::Type,
     R"("has_discrete_gpu" must be a boolean, not null)"},
    {"array", with("logical_threads", "[16]"), Kind::Type,
     R"("logical_threads" must be an integer, not an array)"},
    {"nested object", with("ram_bytes", R"({"bytes":1})"), Kind::Type,
     R"("ram_bytes" must be an integer, not an object)"},
    {"negative size", with("ram_bytes", "-1"), Kind::Value,
     R"("ram_bytes" is out of range: 0 to 18446744073709551615)"},
    {"size of 2^64", with("vram_bytes", "18446744073709551616"), Kind::Value,
     R"("vram_bytes" is out of range: 0 to 18446744073709551615)"},
    {"count of 2^31", with("physical_cores", "2147483648"), Kind::Value,
     R"("physical_cores" is out of range: -2147483648 to 2147483647)"},
    {"count below -2^31", with("gpu_kind", "-2147483649"), Kind::Value,
     R"("gpu_kind" is out of range: -2147483648 to 2147483647)"},
    {"integer of 65 bits", with("logical_threads", k65Bits.c_str()), Kind::Value,
     R"("logical_threads" is out of range: -2147483648 to 2147483647)"},
    {"negative integer of 65 bits", with("ram_bytes", ("-" + k65Bits).c_str()), Kind::Value,
     R"("ram_bytes" is out of range: 0 to 18446744073709551615)"},
    {"integer beyond a double", with("vram_bytes", kHugeInteger.c_str()), Kind::Value,
     R"("vram_bytes" is out of range: 0 to 18446744073709551615)"},
    {"integer beyond a double after a bad key", R"({"x":1,"ram_bytes":)" + kHugeInteger + "}",
     Kind::Value, R"(unknown key "x")"},
    {"float beyond a double", with("vram_bytes", "1e999"), Kind::Type,
     R"("vram_bytes" must be an integer, not a float)"},
    {"a number beyond a double that is no JSON", R"({"rules":[01e999],"facts":)" + kRecord + "}",
     Kind::Value, "malformed JSON at line 1, column 16: syntax error while parsing array - unexpected number"},
    {"a NUL byte after the document", kRecord + std::string("\0{\"garbage\": [", 14), Kind::Value,
     "malformed JSON at line 1, column 174: a NUL byte after the document"},
    {"a NUL byte after blanks", kRecord + std::string("\n \0", 3), Kind::Value,
     "malformed JSON at line 2, column 2: a NUL byte after the document"},
    {"not UTF-8, shown escaped", "{\"\xff\":1}", Kind::Value,
     "malformed JSON at line 1, column 3: syntax error while parsing object key - invalid string: "
     "ill-formed UTF-8 byte; last read: '\"\\xff'"},
    {"truncated", kRecord.substr(0, 40), Kind::Value, "malformed JSON at line 1, column 41: "},
    {"truncated on a later line", "{\n\"ram_bytes\": 1,\n\"gpu", Kind::Value,
     "malformed JSON at line 3, column 5: "},
    {"trailing text", kRecord + "x", Kind::Value, "malformed JSON at line 1, column "},
    {"two documents", kRecord + kRecord, Kind::Value, "malformed JSON at line 1, column "},
    {"empty", "", Kind::Value, "empty input"},
    {"blank", " \n\t", Kind::Value, "empty input"},
    {"array document", "[" + kRecord + "]", Kind::Type,
     "the document must be a JSON object, not an array"},
    {"number document", "42", Kind::Type, "the document must be a JSON object, not an integer"},
    {"facts not an object", R"({"tier":"User","facts":[1]})", Kind::Type,
     R"("facts" must be an object, not an array)"},
    {"envelope without facts", R"({"tier":"User","reason":"r"})", Kind::Value,
     R"(missing key "facts")"},
    {"envelope with a stray key", R"({"tier":"User","facts":)" + kRecord + R"(,"extra":0})",
     Kind::Value, R"(unknown key "extra")"},
    {"envelope with bad facts",
     R"({"tier":"User","facts":)" + with("is_apple_silicon", "0") + "}", Kind::Type,
     R"("is_apple_silicon" must be a boolean, not an integer)"},
    {"facts twice", R"({"facts":)" + kRecord + R"(,"facts":)" + kRecord + "}", Kind::Value,
     R"(duplicate key "facts")"},
    {"tier twice", R"({"tier":"User","facts":)" + kRecord + R"(,"tier":"Rig"})", Kind::Value,
     R"(duplicate key "tier")"},
    {"reason twice", R"({"reason":"a","reason":"b","facts":)" + kRecord + "}", Kind::Value,
     R"(duplicate key "reason")"},
    {"rules twice", R"({"rules":[],"facts":)" + kRecord + R"(,"rules":[]})", Kind::Value,
     R"(duplicate key "rules")"},
};

TEST(ReadFacts, NamesEachMissingKey) {
    for (Fact fact : kFacts) {
        SCOPED_TRACE(fact_name(fact));
        try {
            read_facts(with(fact_name(fact), nullptr));
            ADD_FAILURE() << "accepted";
        } catch (const FactsError& e) {
            EXPECT_EQ(e.kind(), Kind::Value);
            EXPECT_EQ(e.what(), "missing key \"" + std::string(fact_name(fact)) + '"');
        }
    }
}

TEST(ReadFacts, RejectsMalformedInput) {
    for (const BadCase& c : kBad) {
        SCOPED_TRACE(c.name);
        try {
            read_facts(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const FactsError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            const std::string message = e.what();
            EXPECT_EQ(message.rfind(c.message, 0), 0U) << message;
            // One line of valid UTF-8: nothing in it to escape but the backslashes of escapes.
            std::string backslashes_doubled;
            for (char ch : message) backslashes_doubled += ch == '\\' ? "\\\\" : std::string(1, ch);
            EXPECT_EQ(escaped(message), backslashes_doubled);
        }
    }
}

TEST(ReadFacts, ReadsWhatJsonPrints) {
    // The json output of a record reads back as that record, with or without the
    // trace, and its bare facts object too; integers at their limits stay exact.
    HwFacts extremes;
    extremes.ram_bytes = UINT64_MAX;
    extremes.physical_cores = INT32_MIN;
    extremes.logical_threads = INT32_MAX;
    extremes.gpu_kind = static_cast<GpuKind>(-7);
    extremes.vram_bytes = UINT64_MAX - 1;
    extremes.is_apple_silicon = true;
    HwFacts zeros;
    for (const HwFacts& f : {extremes, zeros}) {
        const Explanation e = explain_orvel(f);
        EXPECT_TRUE(same(read_facts(render(Format::Json, e.result, f)), f));
        const std::string traced = render(Format::Json, e.result, f, &e.steps);
        EXPECT_TRUE(same(read_facts(traced), f));
        const std::size_t start = traced.find("\"facts\":") + 8;
        const std::size_t end = traced.find('}', start) + 1;
        EXPECT_TRUE(same(read_facts(traced.substr(start, end - start)), f));
    }
}

TEST(ReadFacts, AcceptsAnyKeyOrderSpacingAndNegativeZero) {
    const HwFacts f = read_facts(
        "\n { \"is_intel_arc\" : true, \"has_discrete_gpu\": false, \"is_apple_silicon\": false,\n"
        "   \"gpu_kind\": -0, \"vram_bytes\": 0, \"logical_threads\": -1, \"physical_cores\": 0,\n"
        "   \"ram_bytes\": 8053063680 }\n");
    EXPECT_EQ(f.ram_bytes, 8053063680U);
    EXPECT_EQ(f.logical_threads, -1);
    EXPECT_EQ(f.gpu_kind, GpuKind::None);
    EXPECT_TRUE(f.is_intel_arc);
}

TEST(ReadFacts, EnvelopeValuesAreNotChecked) {
    // Any JSON, numbers beyond a double too, wherever the record is not.
    const HwFacts f = read_facts(R"({"rules":[{"x":[1.5,"s\"1e999",null,1e99,1e999,-)" +
                                 kHugeInteger + "," + k65Bits + R"(]}],"facts":)" + kRecord +
                                 R"(,"tier":)" + kHugeInteger + R"(,"reason":{"r":-1E+999}})");
    EXPECT_EQ(f.vram_bytes, 12884901888U);
}

TEST(QuotedKey, CutsALongKeyBetweenCharacters) {
    std::string accents;
    for (int i = 0; i < 40; ++i) accents += "\xc3\xa9";
    // 64 bytes would end inside the 32nd character.
    EXPECT_EQ(quoted_key("a" + accents), "\"a" + accents.substr(0, 62) + "...\"");
    EXPECT_EQ(quoted_key(accents), "\"" + accents.substr(0, 64) + "...\"");
}

}  // namespace
