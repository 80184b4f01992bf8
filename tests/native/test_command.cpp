#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>

#include "classify/classify.hpp"
#include "classify/explain.hpp"
#include "probe/gpu/drm_scan_error.hpp"
#include "report/command.hpp"
#include "report/render.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

HwFacts workstation() {
    HwFacts f;
    f.ram_bytes = 48ULL << 30;
    f.physical_cores = 8;
    f.logical_threads = 16;
    f.gpu_kind = GpuKind::Discrete;
    f.vram_bytes = 16ULL << 30;
    f.has_discrete_gpu = true;
    return f;
}
// The workstation with its one card, as the inventory's probe gives them.
CardsProbe workstation_with_cards() {
    CardsProbe p;
    p.facts = workstation();
    CardRecord& card = p.cards.emplace_back();
    card.name = "card0";
    card.pci_bus_id = "0000:01:00.0";
    card.vendor_id = 0x1002;
    card.discrete = true;
    card.memory_bytes = 16ULL << 30;
    card.memory_source = MemorySource::Sysfs;
    card.chosen = true;
    return p;
}
CardsProbe cards_not_expected() {
    ADD_FAILURE() << "the command probed the cards";
    return {};
}
HwFacts probe_fails() { throw std::runtime_error("cannot open the DRM class directory: /sys/class/drm"); }
HwFacts probe_out_of_memory() { throw std::bad_alloc(); }
HwFacts scan_fails() { throw DrmScanError("cannot open the DRM class directory", "/sys/class/drm\n", ENOTDIR); }
LimitedFacts limited_scan_fails() { throw DrmScanError("status", "/sys/class/drm/card0/device", ELOOP); }
HwFacts probe_not_expected() {
    ADD_FAILURE() << "the command probed";
    return {};
}

std::string expected(Format format, bool explain = false, const std::vector<CardRecord>* cards = nullptr) {
    const HwFacts f = workstation();
    const Explanation e = explain_orvel(f);
    // A probe with cards brings its NPUs, none here.
    const std::vector<NpuRecord> npus;
    return render(format, e.result, f, explain ? &e.steps : nullptr, nullptr, cards, cards != nullptr ? &npus : nullptr);
}

// Standard input as a pipe holding `text`.
class Input {
public:
    explicit Input(const std::string& text) {
        if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
        if (::write(fds_[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("write");
        }
        ::close(fds_[1]);
    }
    ~Input() { ::close(fds_[0]); }
    int fd() const { return fds_[0]; }

private:
    int fds_[2];
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void expect_failure(const CommandResult& r, int status, const std::string& err) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
}

TEST(Command, PrintsTheChosenFormat) {
    CommandOptions options;
    EXPECT_EQ(run_command(options, -1, &workstation).out, expected(Format::Text));
    options.explain = true;
    EXPECT_EQ(run_command(options, -1, &workstation).out, expected(Format::Text, true));
    options.json = true;
    EXPECT_EQ(run_command(options, -1, &workstation).out, expected(Format::Json, true));
    options = {};
    options.word = true;
    EXPECT_EQ(run_command(options, -1, &workstation).out, expected(Format::Word));
    // The formats that name the cards take the facts and the cards from one probe.
    const std::vector<CardRecord> cards = workstation_with_cards().cards;
    options = {};
    options.format = "prometheus";
    const CommandResult r = run_command(options, -1, &probe_not_expected, nullptr, &workstation_with_cards);
    EXPECT_EQ(r.status, kExitOk);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected(Format::Prometheus, false, &cards));
    EXPECT_NE(r.out.find("\norvel_card_memory_bytes{card=\"card0\",pci_bus_id=\"0000:01:00.0\",vendor=\"amd\","
                         "kind=\"discrete\"} 17179869184\n"),
              std::string::npos)
        << r.out;
    options.format = "nfd";
    EXPECT_EQ(run_command(options, -1, &probe_not_expected, nullptr, &workstation_with_cards).out,
              expected(Format::Nfd, false, &cards));
    options.format = "prometheus";
    options.version = true;  // before anything else
    EXPECT_EQ(run_command(options, -1, &probe_not_expected).out, "orvel 0.1.0\n");
}

TEST(Command, UsageErrors) {
    struct Case {
        const char* name;
        CommandOptions options;
        const char* err;
    };
    CommandOptions json_word;
    json_word.json = json_word.word = true;
    CommandOptions format_json;
    format_json.format = "text";
    format_json.json = true;
    CommandOptions unknown;
    unknown.format = "yaml\n";
    CommandOptions explain_nfd;
    explain_nfd.format = "nfd";
    explain_nfd.explain = true;
    CommandOptions explain_word;
    explain_word.word = explain_word.explain = true;
    CommandOptions cards_facts;
    cards_facts.cards = true;
    cards_facts.facts = "-";
    CommandOptions cards_explain;
    cards_explain.cards = cards_explain.explain = true;
    CommandOptions cards_prometheus;
    cards_prometheus.cards = true;
    cards_prometheus.format = "prometheus";
    CommandOptions devices_facts;
    devices_facts.devices = true;
    devices_facts.facts = "-";
    CommandOptions devices_nfd = cards_prometheus;
    devices_nfd.cards = false;
    devices_nfd.devices = true;
    devices_nfd.format = "nfd";
    CommandOptions cards_devices;
    cards_devices.cards = cards_devices.devices = true;
    const Case cases[] = {
        {"--json --word", json_word, "orvel: --format, --json and --word exclude each other\n"},
        {"--format --json", format_json, "orvel: --format, --json and --word exclude each other\n"},
        {"unknown format", unknown,
         "orvel: unknown format \"yaml\\n\"; choose text, json, word, prometheus or nfd\n"},
        {"--explain nfd", explain_nfd, "orvel: --explain goes with --format text or json only\n"},
        {"--explain --word", explain_word, "orvel: --explain goes with --format text or json only\n"},
        {"--cards --facts", cards_facts, "orvel: --cards goes without --facts: a facts record carries no cards\n"},
        {"--cards --explain", cards_explain, "orvel: --cards goes without --explain, which lists the cards itself\n"},
        {"--cards prometheus", cards_prometheus, "orvel: --cards goes with --format text or json only\n"},
        {"--devices --facts", devices_facts, "orvel: --devices goes without --facts: a facts record carries no devices\n"},
        {"--devices nfd", devices_nfd, "orvel: --devices goes with --format text or json only\n"},
        {"--cards --devices", cards_devices, "orvel: --cards and --devices exclude each other\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_failure(run_command(c.options, -1, &probe_not_expected, nullptr, &cards_not_expected), kExitUsage,
                       c.err);
    }
}

TEST(Command, ProbeFailuresAreOneLine) {
    const CommandOptions options;
    expect_failure(run_command(options, -1, &probe_fails), kExitFailure,
                   "orvel: cannot open the DRM class directory: /sys/class/drm\n");
    expect_failure(run_command(options, -1, &probe_out_of_memory), kExitFailure,
                   "orvel: out of memory\n");
    // A failed DRM scan in one wording, whatever C++ runtime words its what().
    expect_failure(run_command(options, -1, &scan_fails), kExitFailure,
                   "orvel: cannot open the DRM class directory: /sys/class/drm\\n: Not a directory\n");
    CommandOptions within;
    within.within_limits = true;
    expect_failure(run_command(within, -1, &probe_not_expected, &limited_scan_fails), kExitFailure,
                   "orvel: status: /sys/class/drm/card0/device: Too many levels of symbolic links\n");
}

TEST(Command, RecordedFactsFromStandardInputOrAFile) {
    orvel_test::TempDir dir("orvel-command");
    CommandOptions options;
    options.format = "nfd";
    options.facts = "-";
    Input input(expected(Format::Json, true));
    EXPECT_EQ(run_command(options, input.fd(), &probe_not_expected).out, expected(Format::Nfd));

    const fs::path file = dir.path() / "facts.json";
    std::ofstream(file) << expected(Format::Json);
    options.facts = file.string();
    EXPECT_EQ(run_command(options, -1, &probe_not_expected).out, expected(Format::Nfd));

    options.facts = (dir.path() / "none.json").string();
    expect_failure(run_command(options, -1, &probe_not_expected), kExitUsage,
                   "orvel: " + *options.facts + ": cannot open: No such file or directory\n");
    options.facts = dir.path().string();
    expect_failure(run_command(options, -1, &probe_not_expected), kExitUsage,
                   "orvel: " + *options.facts + ": cannot read: Is a directory\n");
}

TEST(Command, BadRecordedFactsLeaveTheOutputFile) {
    orvel_test::TempDir dir("orvel-command");
    const fs::path out = dir.path() / "orvel.prom";
    std::ofstream(out) << "old\n";
    CommandOptions options;
    options.facts = "-";
    options.output = out.string();
    Input input(R"({"tier": "User", "facts": {"ram_bytes": true}})");
    expect_failure(run_command(options, input.fd(), &probe_not_expected), kExitUsage,
                   "orvel: -: \"ram_bytes\" must be an integer, not a boolean\n");
    EXPECT_EQ(slurp(out), "old\n");
}

TEST(Command, OutputFile) {
    orvel_test::TempDir dir("orvel-command");
    CommandOptions options;
    options.format = "prometheus";
    options.output = (dir.path() / "orvel.prom").string();
    const CommandResult written = run_command(options, -1, &probe_not_expected, nullptr, &workstation_with_cards);
    EXPECT_EQ(written.status, kExitOk);
    EXPECT_EQ(written.out, "");
    EXPECT_EQ(written.err, "");
    const std::vector<CardRecord> cards = workstation_with_cards().cards;
    EXPECT_EQ(slurp(*options.output), expected(Format::Prometheus, false, &cards));

    const fs::path missing = dir.path() / "missing";
    options.output = (missing / "orvel.prom").string();
    expect_failure(run_command(options, -1, &probe_not_expected, nullptr, &workstation_with_cards), kExitFailure,
                   "orvel: " + *options.output + ": cannot create a temporary file in " +
                       missing.string() + ": No such file or directory\n");
}

}  // namespace
