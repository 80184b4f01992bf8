#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "probe/readers.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using namespace std::string_literals;

// A fresh directory under the system's temporary directory, removed with its content.
class ReadersTest : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& bytes) const {
        const fs::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + path.string());
        }
        return path;
    }

    orvel_test::TempDir tmp_{"orvel-readers"};
    const fs::path dir_ = tmp_.path();
};

constexpr std::uint64_t kMax = UINT64_MAX;
const std::optional<std::uint64_t> kAbsent = std::nullopt;

struct NumberCase {
    const char* name;
    std::string content;
    std::optional<std::uint64_t> hex;
    std::optional<std::uint64_t> dec;
};

const NumberCase kNumberCases[] = {
    {"vendor file", "0x10de\n", 0x10de, 0},
    {"no line feed", "0x10de", 0x10de, 0},
    {"surrounded by the four spaces", " \t\r\n0x10de \t\r\n", 0x10de, 0},
    {"capital prefix and digits", "0X10DE\n", 0x10de, 0},
    {"no prefix", "10de", 0x10de, 10},
    {"above 32 bits", "8589934592\n", 0x8589934592, 8'589'934'592},
    {"letter ends the number", "12z", 0x12, 12},
    {"digits then space", "12 34\n", 0x12, 12},
    {"17 hex digits", "10000000000000000", kAbsent, 10'000'000'000'000'000},
    {"16 hex digits, all ones", "ffffffffffffffff\n", kMax, kAbsent},
    {"leading zeros beyond 16 digits", "00000000000000000000ffff", 0xffff, 0},
    {"2^64 decimal", "18446744073709551616\n", kAbsent, kAbsent},
    {"2^64-1 decimal", "18446744073709551615\n", kAbsent, kMax},
    {"minus one", "-1\n", kMax, kMax},
    {"plus sign", "+7", 7, 7},
    {"letters only", "ghij\n", kAbsent, kAbsent},
    {"hex letters only", "abc\n", 0xabc, kAbsent},
    {"empty", "", kAbsent, kAbsent},
    {"white space only", " \t\r\n \n", kAbsent, kAbsent},
    {"vertical tab first", "\v42\n", 0x42, 42},
    {"0x1 in decimal", "0x1", 1, 0},
    {"bare prefix", "0x\n", 0, 0},
    {"NUL first", "\0"s "7\n", kAbsent, kAbsent},
    {"NUL ends the number", "7\0"s "8\n", 7, 7},
};

TEST_F(ReadersTest, NumberReaders) {
    int n = 0;
    for (const NumberCase& c : kNumberCases) {
        SCOPED_TRACE(c.name);
        const fs::path path = write("n" + std::to_string(n++), c.content);
        EXPECT_EQ(read_hex_u64(path), c.hex);
        EXPECT_EQ(read_dec_u64(path), c.dec);
    }
}

TEST_F(ReadersTest, MissingFileIsAbsentEverywhere) {
    for (const fs::path& path : {dir_ / "missing", dir_ / "no-dir" / "vendor"}) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(read_text_file(path), std::nullopt);
        EXPECT_EQ(read_hex_u64(path), kAbsent);
        EXPECT_EQ(read_dec_u64(path), kAbsent);
    }
}

TEST_F(ReadersTest, TextIsExactBytes) {
    std::string big;
    for (int i = 0; i < 10'000; ++i) {
        big += static_cast<char>('a' + i % 26);
    }
    const std::string cases[] = {
        "0x10de\n",
        "a\0b\0\n"s,
        "\r\n\xff\xfe\x7f",
        "  spaced  \n\n",
        big,
        "",
    };
    int n = 0;
    for (const std::string& content : cases) {
        SCOPED_TRACE(n);
        const std::optional<std::string> text = read_text_file(write("t" + std::to_string(n++), content));
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, content);
    }
}

// Opening a directory succeeds and the first read fails: nothing read, no exception.
TEST_F(ReadersTest, DirectoryReadsAsEmptyWithoutThrowing) {
    std::optional<std::string> text;
    ASSERT_NO_THROW(text = read_text_file(dir_));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "");
    EXPECT_NO_THROW(EXPECT_EQ(read_hex_u64(dir_), kAbsent));
    EXPECT_NO_THROW(EXPECT_EQ(read_dec_u64(dir_), kAbsent));
}

TEST(Trim, OnlyTheFourSpaceCharacters) {
    struct {
        std::string in;
        std::string out;
    } const cases[] = {
        {" \t\r\nabc \t\r\n", "abc"},
        {"a b\tc", "a b\tc"},
        {"", ""},
        {" \t\r\n", ""},
        {"\vabc\v", "\vabc\v"},
        {"\fabc\f", "\fabc\f"},
        {"\0abc\0"s, "\0abc\0"s},
        {" \v ", "\v"},
        {"\n\0\n"s, "\0"s},
        {"\x85x\xa0", "\x85x\xa0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        std::string text = c.in;
        trim(text);
        EXPECT_EQ(text, c.out);
    }
}

TEST_F(ReadersTest, ErrnoIsLeftAsTheCallerHadIt) {
    const fs::path good = write("good", "0x10de\n");
    const fs::path word = write("word", "zzz\n");
    const fs::path huge = write("huge", "99999999999999999999999\n");
    using Reader = std::optional<std::uint64_t> (*)(const std::string&);
    for (Reader read : {Reader{read_hex_u64}, Reader{read_dec_u64}}) {
        errno = EDOM;
        EXPECT_TRUE(read(good).has_value());
        EXPECT_EQ(errno, EDOM);

        errno = EDOM;
        EXPECT_FALSE(read(word).has_value());
        EXPECT_EQ(errno, EDOM);

        // An overflow is the one case that leaves the conversion's own errno.
        errno = EDOM;
        EXPECT_FALSE(read(huge).has_value());
        EXPECT_EQ(errno, ERANGE);
    }
}

}  // namespace
