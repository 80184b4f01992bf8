#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "cpuinfo_reference.hpp"
#include "probe/cpu/cpu_topology.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::string_literals;

constexpr int kT = 7;  // hardware_concurrency stand-in, unlike any count below
unsigned kHw() { return kT; }
unsigned no_concurrency() { return 0; }

struct TextCase {
    const char* name;
    std::string text;
    int cores;
    int threads;
};

// One processor entry; the kernel separates entries with an empty line.
std::string block(const std::string& physical_id, const std::string& core_id) {
    return "processor\t: 0\nphysical id\t: " + physical_id + "\ncore id\t\t: " + core_id + "\n\n";
}

const TextCase kTextCases[] = {
    {"hyperthreads share cores",
     block("0", "0") + block("0", "0") + block("0", "1") + block("0", "1") + block("0", "2") +
         block("0", "2") + block("0", "3") + block("0", "3"),
     4, 8},
    {"two sockets, same core ids", block("0", "0") + block("1", "0"), 2, 2},
    {"same pair in many blocks", block("3", "5") + block("3", "5") + block("3", "5"), 1, 3},
    {"core id before physical id, far apart",
     "processor : 0\ncore id : 1\nflags : fpu vme\nmodel name : X\nphysical id : 0\n\n", 1, 1},
    {"ids do not pair across blocks",
     "processor : 0\nphysical id : 0\n\nprocessor : 1\ncore id : 0\n\n", 0, 2},
    {"ids reset at a block end",
     "processor : 0\nphysical id : 0\ncore id : 1\n\n"
     "processor : 1\nphysical id : 1\ncore id : x\n\n"
     "processor : 2\nphysical id : x\ncore id : 5\n\n",
     1, 3},
    {"the last converted id wins", "physical id : 0\ncore id : 1\ncore id : 2\n\n" + block("0", "1"),
     2, 1},
    {"a failed conversion keeps the earlier id",
     "physical id : 0\ncore id : 3\ncore id : abc\n\nphysical id : 0\ncore id : word\n\n", 1, kT},
    {"trailing text after the number", "physical id : 0\ncore id : 3 cores\n", 1, kT},
    {"further colons stay in the value", block("0", "3:4") + block("0", "3"), 1, 2},
    {"0x prefix reads as 0", block("0", "0x5") + block("0", "5"), 2, 2},
    {"plus sign", block("+1", "+2") + block("1", "3"), 2, 2},
    {"32-bit limits", block("0", "2147483647") + block("0", "2147483648") + block("0", "4294967297") +
                          block("0", "99999999999999999999") + block("4294967296", "0"),
     1, 5},
    {"out of range keeps the earlier id", "physical id : 0\ncore id : 1\ncore id : 2147483648\n", 1,
     kT},
    {"-1 converts and names no core", "physical id : 0\ncore id : 2\ncore id : -1\n\n" +
                                          block("-1", "0") + block("0", "-2147483648"),
     0, 2},
    {"-2147483649 keeps the earlier id", "physical id : 0\ncore id : 2\ncore id : -2147483649\n", 1,
     kT},
    {"empty value keeps the earlier id", "physical id : 0\ncore id : 4\ncore id :\ncore id : \t\n",
     1, kT},
    {"stoi skips a vertical tab", block("0", "\v6") + block("0", "7"), 2, 2},
    {"CR line ends: values convert, CR lines end no block",
     "processor\t: 0\r\nphysical id\t: 0\r\ncore id\t: 0\r\n\r\n"
     "processor\t: 1\r\nphysical id\t: 0\r\ncore id\t: 1\r\n\r\n",
     1, 2},
    {"lines of spaces end no block",
     "physical id : 0\ncore id : 0\n   \nphysical id : 0\ncore id : 1\n \t \n", 1, kT},
    {"keys are trimmed", "  processor\t\t:0\n\tphysical id \t: 0\n core id\t:  7  \n", 1, 1},
    {"capital P and double space do not match",
     "Processor : ARMv7\nprocessor : 0\nphysical  id : 0\ncore id : 0\n\n"
     "PROCESSOR : 1\nprocessor : 1\nphysical id : 1\ncore  id : 1\n\n",
     0, 2},
    {"empty key and lines without colon ignored",
     ": 5\n \t: 6\nprocessor 0\nphysical id 0\nphysical id : 0\ncore id : 0\n", 1, kT},
    {"two processor lines in a block count twice",
     "processor : 0\nprocessor : 1\nphysical id : 0\ncore id : 0\n", 1, 2},
    {"processor value is never read", "processor : banana\nprocessor :\nprocessor : -3\n", 0, 3},
    {"last block without a trailing empty line",
     block("0", "0") + "processor : 1\nphysical id : 0\ncore id : 1", 2, 2},
    {"many empty lines", "\n\n\n" + block("0", "0") + "\n\n\n", 1, 1},
    {"empty text", "", 0, kT},
    {"topology without processor lines", "physical id : 0\ncore id : 0\n\nphysical id : 0\ncore id : 1\n",
     2, kT},
    {"only other keys", "model name : X\nflags : fpu\n\n", 0, kT},
};

const std::pair<std::size_t, std::size_t> kPieceAndBufferSizes[] = {{1, 1}, {3, 4}, {7, 64}};

// Each case through the parse and through the reference it replaced.
TEST(ParseCpuinfo, Texts) {
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(c.name);
        const CpuCounts counts = parse_cpuinfo(c.text, kHw);
        EXPECT_EQ(counts.physical_cores, c.cores);
        EXPECT_EQ(counts.logical_threads, c.threads);
        std::istringstream in(c.text);
        const CpuCounts reference = orvel_test::reference_parse_cpuinfo(in, kHw);
        EXPECT_EQ(reference.physical_cores, c.cores);
        EXPECT_EQ(reference.logical_threads, c.threads);
        // The way the file is read: pieces of `piece` bytes through a buffer of `buffer`
        // bytes, so that every line crosses a boundary and longer ones grow the buffer.
        for (const std::pair<std::size_t, std::size_t>& sizes : kPieceAndBufferSizes) {
            const std::size_t piece = sizes.first;
            const std::size_t buffer = sizes.second;
            SCOPED_TRACE(testing::Message() << "pieces of " << piece << ", buffer " << buffer);
            std::size_t offset = 0;
            const CpuCounts pieces = parse_cpuinfo_pieces(
                [&](char* out, std::size_t room) {
                    const std::size_t n = std::min({room, piece, c.text.size() - offset});
                    c.text.copy(out, n, offset);
                    offset += n;
                    return n;
                },
                buffer, kHw);
            EXPECT_EQ(pieces.physical_cores, c.cores);
            EXPECT_EQ(pieces.logical_threads, c.threads);
        }
    }
}

TEST(ParseCpuinfo, NoProcessorLinesAndZeroConcurrency) {
    const CpuCounts counts = parse_cpuinfo("physical id : 0\ncore id : 0\n", no_concurrency);
    EXPECT_EQ(counts.physical_cores, 1);
    EXPECT_EQ(counts.logical_threads, 0);
}

// A NUL is an ordinary byte of a line, and ends the number of an id.
TEST(ParseCpuinfo, NulBytes) {
    const std::string text = "physical id : 0\ncore id : 1\0"s "2\n\nphysical id : 0\ncore id : 12\n";
    EXPECT_EQ(parse_cpuinfo(text, kHw).physical_cores, 2);
}

TEST(ReadCpuTopology, MissingFileIsAbsent) {
    EXPECT_FALSE(read_cpu_topology(ORVEL_FIXTURES "/cpuinfo/no-such-file.cpuinfo", kHw).has_value());
    EXPECT_FALSE(read_cpu_topology(ORVEL_FIXTURES "/no-such-dir/cpuinfo", kHw).has_value());
}

// Counts worked out from the files outside this code (awk in paragraph mode and a
// separate script, which agreed).
TEST(ReadCpuTopology, RealMachines) {
    struct {
        const char* file;
        int cores;
        int threads;
    } const machines[] = {
        {"128arm-2pa2n8cluster4co.cpuinfo", 0, 128},
        {"16em64t-4s2c2t-offlines.cpuinfo", 8, 16},
        {"20em64t-hybrid-1p6c2t+2ca4co1t.cpuinfo", 14, 20},
        {"2arm-2c.cpuinfo", 0, 2},
        {"2pa-pcidomain32bits.cpuinfo", 2, 2},
        {"48amd64-4pa2n6c-sparse.cpuinfo", 24, 48},
        {"64amd64-4s2n4ca2co.cpuinfo", 32, 64},
        {"96em64t-4no4pa3ca2co.cpuinfo", 96, 96},
        {"nvidia-dgx-gb10.cpuinfo", 0, 20},
        {"offline-cpu0-node0.cpuinfo", 24, 24},
    };
    for (const auto& m : machines) {
        SCOPED_TRACE(m.file);
        const std::optional<CpuCounts> counts =
            read_cpu_topology(std::string(ORVEL_FIXTURES "/cpuinfo/") + m.file, kHw);
        ASSERT_TRUE(counts.has_value());
        EXPECT_EQ(counts->physical_cores, m.cores);
        EXPECT_EQ(counts->logical_threads, m.threads);
    }
}

// Texts longer than the first chunk read: a regular file reports its size, a pipe (like
// the kernel's pseudo-file) does not, and both must come out whole.
TEST(ReadCpuTopology, LongTextFromFileAndPipe) {
    const std::string file = ORVEL_FIXTURES "/cpuinfo/96em64t-4no4pa3ca2co.cpuinfo";
    std::ostringstream whole;
    whole << std::ifstream(file, std::ios::binary).rdbuf();
    const std::string text = whole.str();
    ASSERT_GT(text.size(), 3u * 16 * 1024);  // the first chunk is 16 KiB

    orvel_test::TempDir tmp("orvel-cpuinfo");
    const std::string fifo = (tmp.path() / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << text; });
    const std::optional<CpuCounts> piped = read_cpu_topology(fifo, kHw);
    writer.join();

    for (const std::optional<CpuCounts>& counts : {read_cpu_topology(file, kHw), piped}) {
        ASSERT_TRUE(counts.has_value());
        EXPECT_EQ(counts->physical_cores, 96);
        EXPECT_EQ(counts->logical_threads, 96);
    }
}

}  // namespace
