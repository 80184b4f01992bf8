#include <gtest/gtest.h>

#include <string>

#include "report/escape.hpp"

namespace {

TEST(Escaped, KeepsPrintableTextAndEscapesTheRest) {
    struct Case {
        const char* name;
        std::string text;
        const char* shown;
    } const cases[] = {
        {"plain", "/var/lib/orvel.prom", "/var/lib/orvel.prom"},
        {"non-ASCII letters", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa5"},
        {"backslash", "a\\nb", "a\\\\nb"},
        {"line breaks", "a\nb\rc", "a\\nb\\rc"},
        {"other C0", std::string("\t\b\f\x01\x1c\x1f", 6), "\\t\\b\\f\\u0001\\u001c\\u001f"},
        {"NUL", std::string("a\0b", 3), "a\\u0000b"},
        {"DEL and C1", "\x7f\xc2\x85\xc2\x9b", "\\u007f\\u0085\\u009b"},
        {"separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
        {"a byte that starts nothing", "a\xff" "b\x80", "a\\xffb\\x80"},
        {"a character cut short", "\xe2\x82", "\\xe2\\x82"},
        {"an overlong form", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"lone surrogates", "\xed\xa0\x80\xed\xbf\xbf", "\\ud800\\udfff"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escaped(c.text), c.shown);
    }
}

}  // namespace
