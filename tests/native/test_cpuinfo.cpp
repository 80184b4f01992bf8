#include <gtest/gtest.h>

#include <ios>
#include <istream>
#include <new>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>

#include "probe/cpu_topology.hpp"

namespace {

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

TEST(ParseCpuinfo, Texts) {
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        const CpuCounts counts = parse_cpuinfo(in, kHw);
        EXPECT_EQ(counts.physical_cores, c.cores);
        EXPECT_EQ(counts.logical_threads, c.threads);
    }
}

TEST(ParseCpuinfo, NoProcessorLinesAndZeroConcurrency) {
    std::istringstream in("physical id : 0\ncore id : 0\n");
    const CpuCounts counts = parse_cpuinfo(in, no_concurrency);
    EXPECT_EQ(counts.physical_cores, 1);
    EXPECT_EQ(counts.logical_threads, 0);
}

// Hands out `text`, then throws what `fail` throws once, then would hand out `after`
// if anyone kept reading.
template <typename Fail>
class FailingBuf : public std::streambuf {
public:
    FailingBuf(std::string text, std::string after, Fail fail)
        : text_(std::move(text)), after_(std::move(after)), fail_(fail) {}

protected:
    int_type underflow() override {
        if (stage_ == 0) {
            stage_ = 1;
            if (!text_.empty()) {
                return serve(text_);
            }
        }
        if (stage_ == 1) {
            stage_ = 2;
            fail_();
        }
        if (stage_ == 2) {
            stage_ = 3;
            if (!after_.empty()) {
                return serve(after_);
            }
        }
        return traits_type::eof();
    }

private:
    int_type serve(std::string& s) {
        setg(s.data(), s.data(), s.data() + s.size());
        return traits_type::to_int_type(*gptr());
    }

    std::string text_;
    std::string after_;
    Fail fail_;
    int stage_ = 0;
};

template <typename Fail>
FailingBuf<Fail> failing_buf(std::string text, std::string after, Fail fail) {
    return FailingBuf<Fail>(std::move(text), std::move(after), fail);
}

TEST(ParseCpuinfo, ReadErrorEndsTextAndClosesPendingBlock) {
    auto buf = failing_buf("processor : 0\nphysical id : 0\ncore id : 0\n\n"
                           "processor : 1\nphysical id : 0\ncore id : 1\n",
                           "processor : 2\nphysical id : 0\ncore id : 2\n\n",
                           [] { throw std::ios_base::failure("read error"); });
    std::istream in(&buf);
    CpuCounts counts;
    ASSERT_NO_THROW(counts = parse_cpuinfo(in, kHw));
    EXPECT_EQ(counts.physical_cores, 2);
    EXPECT_EQ(counts.logical_threads, 2);
}

TEST(ParseCpuinfo, AllocationFailurePropagates) {
    auto buf = failing_buf("processor : 0\nphysical id : 0\ncore id : 0\n", "",
                           [] { throw std::bad_alloc(); });
    std::istream in(&buf);
    EXPECT_THROW(parse_cpuinfo(in, kHw), std::bad_alloc);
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

}  // namespace
