// What the formats and the command add under --within-limits, from one limited probe.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "classify/classify.hpp"
#include "classify/explain.hpp"
#include "report/command.hpp"
#include "report/render.hpp"

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;

// A pod of 4 GiB and 1.5 CPUs on a 64 GiB, 16-core host with one card it cannot open.
// A card of the listing as the view under limits judged it.
CardRecord judged(const char* name, bool usable) {
    CardRecord card;
    card.name = name;
    card.vendor_id = 0x1234;
    card.usable = usable;
    if (!usable) card.unusable_reason = "no device node this process may read and write (/dev/dri/card0)";
    return card;
}

LimitedFacts pod() {
    LimitedFacts p;
    p.host.ram_bytes = 64 * kGiB;
    p.host.physical_cores = 16;
    p.host.logical_threads = 32;
    p.host.gpu_kind = GpuKind::Discrete;
    p.host.vram_bytes = 24 * kGiB;
    p.host.has_discrete_gpu = true;
    p.effective = p.host;
    p.effective.ram_bytes = 4 * kGiB;
    p.effective.physical_cores = 2;
    p.effective.logical_threads = 2;
    p.effective.gpu_kind = GpuKind::None;
    p.effective.vram_bytes = 0;
    p.effective.has_discrete_gpu = false;
    p.limits.memory_bytes = 4 * kGiB;
    p.limits.memory_file = "/sys/fs/cgroup/pod/memory.max";
    p.limits.cpu_quota = 1.5;
    p.limits.cpu_file = "/sys/fs/cgroup/pod/cpu.max";
    p.limits.cpus_allowed = 32;
    p.limits.cgroup = CgroupVersion::V2;
    p.limits.cgroup_path = "/pod";
    p.limits.ignored = {{"/sys/fs/cgroup/pod/x", FileState::NotANumber}};
    p.allowed_cores = 16;
    p.cards = {judged("card0", false)};
    // The totals as the probe adds them up: one usable card of 8 GiB, one unknown.
    p.totals = {1, 8 * kGiB, {"card2"}, 8 * kGiB};
    return p;
}

// No limit at all, outside any cgroup hierarchy.
LimitedFacts bare() {
    LimitedFacts p = pod();
    p.effective = p.host;
    p.limits = Limits{};
    p.limits.cpus_allowed = 32;
    p.cards = {judged("card0", true)};
    p.totals = {};
    return p;
}

std::string rendered(Format format, const LimitedFacts& p, bool explain = false) {
    const Explanation e = explain_orvel(p.effective);
    return render(format, e.result, p.effective, explain ? &e.steps : nullptr, &p);
}

TEST(LimitsReport, Json) {
    const nlohmann::json out = nlohmann::json::parse(rendered(Format::Json, pod(), true));
    EXPECT_EQ(out["facts"]["ram_bytes"], 4 * kGiB);
    EXPECT_EQ(out["host_facts"]["ram_bytes"], 64 * kGiB);
    EXPECT_EQ(out["limits"], nlohmann::json::parse(R"({"memory_bytes": 4294967296, "cpu_quota": 1.5,
        "cpus_allowed": 32, "cgroup": "v2", "cgroup_path": "/pod", "usable_cards": 1,
        "usable_vram_bytes": 8589934592, "unknown_cards": ["card2"], "largest_usable_vram_bytes": 8589934592})"));
    const nlohmann::json& step = out["rules"][0];
    EXPECT_EQ(step["rule"], "limits");
    EXPECT_EQ(step["facts"]["ram_bytes"], nlohmann::json::parse(R"({"host": 68719476736,
        "limit": 4294967296, "source": "/sys/fs/cgroup/pod/memory.max", "effective": 4294967296})"));
    EXPECT_EQ(step["facts"]["logical_threads"]["limit"], 2);
    EXPECT_EQ(step["facts"]["logical_threads"]["source"], "/sys/fs/cgroup/pod/cpu.max");
    EXPECT_EQ(step["facts"]["gpu_kind"]["source"], "/dev");
    EXPECT_EQ(step["facts"]["is_apple_silicon"]["source"], nullptr);
    EXPECT_EQ(step["cards"], nlohmann::json::parse(R"([{"card": "card0", "found_by": "drm", "usable": false, "local_cpus": null, "local_cpus_allowed": null}])"));
    EXPECT_EQ(step["usable_cards"], 1);
    EXPECT_EQ(step["usable_vram_bytes"], 8 * kGiB);
    EXPECT_EQ(step["unknown_cards"], nlohmann::json::parse(R"(["card2"])"));
    EXPECT_EQ(step["ignored"], nlohmann::json::parse(R"([{"file": "/sys/fs/cgroup/pod/x", "why": "not a number"}])"));
    EXPECT_EQ(out["rules"][1]["rule"], "ram_gate");

    const nlohmann::json none = nlohmann::json::parse(rendered(Format::Json, bare()));
    EXPECT_EQ(none["limits"], nlohmann::json::parse(R"({"memory_bytes": null, "cpu_quota": null,
        "cpus_allowed": 32, "cgroup": null, "cgroup_path": null, "usable_cards": 0,
        "usable_vram_bytes": 0, "unknown_cards": [], "largest_usable_vram_bytes": 0})"));
    EXPECT_FALSE(none.contains("rules"));
}

TEST(LimitsReport, PrometheusLeavesOutWhatIsNotLimited) {
    const std::string limited = rendered(Format::Prometheus, pod());
    EXPECT_NE(limited.find("\norvel_ram_bytes 4294967296\n"), std::string::npos);
    EXPECT_NE(limited.find("\norvel_limit_memory_bytes 4294967296\n"), std::string::npos);
    EXPECT_NE(limited.find("\norvel_limit_cpu_quota 1.5\n"), std::string::npos);
    EXPECT_NE(limited.find("\norvel_cpus_allowed 32\n"), std::string::npos);
    EXPECT_NE(limited.find("\norvel_usable_cards 1\n"), std::string::npos);
    EXPECT_NE(limited.find("\norvel_usable_vram_bytes 8589934592\n"), std::string::npos);
    EXPECT_NE(limited.find("\norvel_unknown_cards 1\n"), std::string::npos);
    const std::string bare_text = rendered(Format::Prometheus, bare());
    EXPECT_EQ(bare_text.find("orvel_limit_"), std::string::npos);
    EXPECT_NE(bare_text.find("\norvel_cpus_allowed 32\n"), std::string::npos);
    // The host's view carries none of them.
    const HwFacts host = pod().host;
    EXPECT_EQ(render(Format::Prometheus, classify_orvel(host), host).find("cpus_allowed"), std::string::npos);
}

TEST(LimitsReport, TextRowsAndTheLimitsStep) {
    const std::string text = rendered(Format::Text, pod(), true);
    EXPECT_NE(text.find("memory limit:     4.00 GiB\nCPU quota:        1.5 CPUs\nCPUs allowed:     32\n"
                        "cgroup:           v2 /pod\nusable cards:     1 (8.00 GiB dedicated memory)\n"
                        "cards unknown:    card2\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("limits: cgroup v2 /pod\nfact              host       limit     effective  source\n"
                        "ram_bytes         64.00 GiB  4.00 GiB  4.00 GiB   /sys/fs/cgroup/pod/memory.max\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("cards: card0 (drm: no device node)\n"
                        "usable cards: 1 (8.00 GiB dedicated memory); unknown: card2\n"
                        "no limit from /sys/fs/cgroup/pod/x (not a number)\n\nrule"),
              std::string::npos)
        << text;
}

const LimitedFacts& the_pod() {
    static const LimitedFacts p = pod();
    return p;
}
LimitedFacts limited_pod() { return the_pod(); }
HwFacts probe_not_expected() {
    ADD_FAILURE() << "the command probed the host's view";
    return {};
}

// The limit itself, not the effective value it gives, even where the host has less.
TEST(LimitsReport, TextShowsTheLimitAboveTheHost) {
    LimitedFacts p = pod();
    p.limits.memory_bytes = 128 * kGiB;
    p.effective.ram_bytes = 64 * kGiB;
    EXPECT_NE(rendered(Format::Text, p).find("\nmemory limit:     128.00 GiB\n"), std::string::npos);
}

// A failed affinity call knows no CPU count, which is not "no CPU allowed".
TEST(LimitsReport, AffinityUnknown) {
    LimitedFacts p = pod();
    p.limits.cpus_allowed.reset();
    EXPECT_EQ(nlohmann::json::parse(rendered(Format::Json, p))["limits"]["cpus_allowed"], nullptr);
    EXPECT_EQ(rendered(Format::Prometheus, p).find("orvel_cpus_allowed"), std::string::npos);
    EXPECT_NE(rendered(Format::Text, p).find("\nCPUs allowed:     unknown\n"), std::string::npos);
}

// Paths hold whatever bytes a cgroup or mount point was named with: shown escaped, the
// JSON valid, each row of the text one line.
TEST(LimitsReport, PathsEscaped) {
    LimitedFacts p = pod();
    p.limits.cgroup_path = "/ctr\xff";
    p.limits.memory_file = "/sys/fs/my\ncgroup/ctr\xff/memory.max";
    p.limits.ignored = {{"/sys/fs/my\ncgroup/ctr\xff/\x1b[2Jcpu.max", FileState::NotANumber}};
    const nlohmann::json out = nlohmann::json::parse(rendered(Format::Json, p, true));
    EXPECT_EQ(out["limits"]["cgroup_path"], "/ctr\\xff");
    EXPECT_EQ(out["rules"][0]["cgroup_path"], "/ctr\\xff");
    EXPECT_EQ(out["rules"][0]["facts"]["ram_bytes"]["source"], "/sys/fs/my\\ncgroup/ctr\\xff/memory.max");
    EXPECT_EQ(out["rules"][0]["ignored"][0]["file"], "/sys/fs/my\\ncgroup/ctr\\xff/\\u001b[2Jcpu.max");
    const std::string text = rendered(Format::Text, p, true);
    EXPECT_NE(text.find("\ncgroup:           v2 /ctr\\xff\n"), std::string::npos) << text;
    EXPECT_NE(text.find("   /sys/fs/my\\ncgroup/ctr\\xff/memory.max\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nno limit from /sys/fs/my\\ncgroup/ctr\\xff/\\u001b[2Jcpu.max (not a number)\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(LimitsReport, Command) {
    CommandOptions options;
    options.within_limits = true;
    options.json = true;
    const CommandResult out = run_command(options, -1, &probe_not_expected, &limited_pod);
    EXPECT_EQ(out.status, kExitOk);
    EXPECT_EQ(out.out, rendered(Format::Json, pod()));
    // Recorded facts carry no limits.
    options.facts = "-";
    const CommandResult refused = run_command(options, -1, &probe_not_expected, &limited_pod);
    EXPECT_EQ(refused.status, kExitUsage);
    EXPECT_EQ(refused.err, "orvel: --within-limits goes without --facts: a facts record carries no limits\n");
}

}  // namespace
