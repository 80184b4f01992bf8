#include "report/command.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "classify/classify.hpp"
#include "classify/explain.hpp"
#include "probe/gpu/drm_scan_error.hpp"
#include "probe/probe.hpp"
#include "report/escape.hpp"
#include "report/facts_reader.hpp"
#include "report/format.hpp"
#include "report/render.hpp"
#include "report/version.hpp"
#include "report/write_atomic.hpp"
#include "probe/text_fields.hpp"

namespace {

// A recorded record is a few hundred bytes; this keeps `--facts /dev/zero` finite.
constexpr std::size_t kMaxFactsBytes = 1 << 20;

// Ends the run with one line on standard error.
struct Failure {
    int status;
    std::string message;
};

Failure facts_failure(const std::string& file, const std::string& what) {
    return {kExitUsage, escaped(file) + ": " + what};
}

std::string read_all(int fd, const std::string& file) {
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw facts_failure(file, std::string("cannot read: ") + std::strerror(errno));
        }
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxFactsBytes) {
            throw facts_failure(file, "larger than " + std::to_string(kMaxFactsBytes) +
                                          " bytes, which no facts record is");
        }
    }
}

std::string read_facts_text(const std::string& file, int stdin_fd) {
    if (file == "-") return read_all(stdin_fd, file);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw facts_failure(file, std::string("cannot open: ") + std::strerror(errno));
    try {
        std::string text = read_all(fd, file);
        ::close(fd);
        return text;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

Format chosen_format(const CommandOptions& options) {
    const int chosen = int(options.format.has_value()) + int(options.json) + int(options.word);
    if (chosen > 1) throw Failure{kExitUsage, "--format, --json and --word exclude each other"};
    if (options.json) return Format::Json;
    if (options.word) return Format::Word;
    if (!options.format) return Format::Text;
    const std::optional<Format> format = parse_format(*options.format);
    if (!format) {
        throw Failure{kExitUsage, "unknown format " + quoted_key(*options.format) + "; choose " +
                                      format_choices()};
    }
    return *format;
}

// A probe's failure other than memory is the command's failure, status 1.
template <typename Probe>
auto probed(Probe&& probe) {
    try {
        return probe();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw Failure{kExitFailure, probe_failure_message(e)};
    }
}

HwFacts gather_facts(const CommandOptions& options, int stdin_fd, HwFacts (*probe)()) {
    if (options.facts) {
        const std::string text = read_facts_text(*options.facts, stdin_fd);
        try {
            return read_facts(text);
        } catch (const FactsError& e) {
            throw facts_failure(*options.facts, e.what());
        }
    }
    return probed(probe);
}

// The formats that name each card when the facts are probed.
bool format_takes_cards(Format format) { return format == Format::Prometheus || format == Format::Nfd; }

// A list of the machine's own, which a facts record does not carry and the rule trace
// does not explain.
void check_listing(const CommandOptions& options, Format format, const char* option) {
    if (options.cards && options.devices) throw Failure{kExitUsage, "--cards and --devices exclude each other"};
    if (options.facts) {
        throw Failure{kExitUsage, std::string(option) + " goes without --facts: a facts record carries no " + (option + 2)};
    }
    if (options.explain) {
        throw Failure{kExitUsage, std::string(option) + " goes without --explain, which lists the cards itself"};
    }
    if (format != Format::Text && format != Format::Json) {
        throw Failure{kExitUsage, std::string(option) + " goes with --format text or json only"};
    }
}

// The labels and gauges of a node are the node's: under limits they tell one process's view.
constexpr char kNodeFormatWithinLimits[] =
    "warning: --within-limits gives this process's view, not the node's: node labels and metrics from it "
    "describe one container";

std::string produce(const CommandOptions& options, int stdin_fd, HwFacts (*probe)(),
                    LimitedFacts (*limited_probe)(), CardsProbe (*cards_probe)(), DevicesProbe (*devices_probe)(),
                    std::string& warning) {
    if (options.version) return std::string("orvel ") + orvel_version() + '\n';
    const Format format = chosen_format(options);
    if (options.explain && !format_takes_trace(format)) {
        throw Failure{kExitUsage, "--explain goes with --format text or json only"};
    }
    if (options.columns && *options.columns == "help") return card_columns_help();
    std::vector<std::string> columns;
    if (options.columns) {
        if (!options.cards) throw Failure{kExitUsage, "--columns goes with --cards"};
        if (format != Format::Text) throw Failure{kExitUsage, "--columns goes with --format text only"};
        for (const std::string_view key : split(*options.columns, ',')) {
            if (key.empty()) throw Failure{kExitUsage, "--columns lists column names between commas; see --columns help"};
            columns.emplace_back(key);
        }
        if (const std::optional<std::string> unknown = unknown_card_column(columns, true)) {
            throw Failure{kExitUsage, "unknown column " + quoted_key(*unknown) + "; see --columns help"};
        }
        if (const std::optional<std::string> judged = unknown_card_column(columns, options.within_limits)) {
            throw Failure{kExitUsage, "column " + quoted_key(*judged) + " goes with --within-limits"};
        }
    }
    if (options.devices) {
        check_listing(options, format, "--devices");
        if (options.within_limits) return render_devices(format, devices_of(probed(limited_probe).cards), true);
        return render_devices(format, probed(devices_probe).devices, false);
    }
    if (options.cards) {
        check_listing(options, format, "--cards");
        if (options.within_limits) {
            const LimitedFacts within = probed(limited_probe);
            return render_cards(format, within.cards, &within, within.npus, &columns);
        }
        const CardsProbe inventory = probed(cards_probe);
        return render_cards(format, inventory.cards, nullptr, inventory.npus, &columns);
    }
    if (options.within_limits) {
        if (options.facts) {
            throw Failure{kExitUsage, "--within-limits goes without --facts: a facts record carries no limits"};
        }
        if (format == Format::Nfd || format == Format::Prometheus) warning = error_line(kNodeFormatWithinLimits);
        const LimitedFacts within = probed(limited_probe);
        if (options.explain) {
            const Explanation explanation = explain_orvel(within.effective);
            return render(format, explanation.result, within.effective, &explanation.steps, &within);
        }
        return render(format, classify_orvel(within.effective), within.effective, nullptr, &within);
    }
    if (!options.facts && format_takes_cards(format)) {
        const CardsProbe probe_with_cards = probed(cards_probe);
        return render(format, classify_orvel(probe_with_cards.facts), probe_with_cards.facts, nullptr, nullptr,
                      &probe_with_cards.cards, &probe_with_cards.npus);
    }
    const HwFacts facts = gather_facts(options, stdin_fd, probe);
    if (options.explain) {
        const Explanation explanation = explain_orvel(facts);
        return render(format, explanation.result, facts, &explanation.steps);
    }
    return render(format, classify_orvel(facts), facts);
}

}  // namespace

std::string error_line(const std::string& message) { return "orvel: " + message + '\n'; }

std::string probe_failure_message(const std::exception& error) {
    if (const auto* scan = dynamic_cast<const DrmScanError*>(&error)) {
        return std::string(scan->action()) + ": " + escaped(scan->path1().native()) + ": " +
               std::strerror(scan->code().value());
    }
    return error.what();
}

CommandResult run_command(const CommandOptions& options, int stdin_fd, HwFacts (*probe)(),
                          LimitedFacts (*limited_probe)(), CardsProbe (*cards_probe)(),
                          DevicesProbe (*devices_probe)()) {
    CommandResult result;
    try {
        std::string warning;
        std::string text = produce(options, stdin_fd, probe, limited_probe, cards_probe, devices_probe, warning);
        result.err = std::move(warning);
        if (options.output) {
            try {
                write_atomic(*options.output, text);
            } catch (const WriteError& e) {
                throw Failure{kExitFailure, escaped(*options.output) + ": " + e.what()};
            }
        } else {
            result.out = std::move(text);
        }
    } catch (const Failure& failure) {
        result.status = failure.status;
        result.err = error_line(failure.message);
    } catch (const std::bad_alloc&) {
        result.status = kExitFailure;
        result.err = error_line("out of memory");
    }
    return result;
}

CommandResult run_command(const CommandOptions& options) {
    return run_command(options, STDIN_FILENO, &fill_hw_facts_platform);
}
