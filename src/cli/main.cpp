// The native `orvel` program: the options of the Python command, parsed with
// getopt_long, and the same command behind them (report/command.hpp), so both print
// the same bytes and exit the same way. Only the messages for options this parser
// rejects are its own.
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "report/command.hpp"
#include "report/help.hpp"

namespace {

enum Option : int {
    kFormat = 256, kJson, kWord, kExplain, kFacts, kOutput, kVersion, kHelpOption, kWithinLimits
};

constexpr option kOptions[] = {
    {"format", required_argument, nullptr, kFormat},
    {"json", no_argument, nullptr, kJson},
    {"word", no_argument, nullptr, kWord},
    {"explain", no_argument, nullptr, kExplain},
    {"within-limits", no_argument, nullptr, kWithinLimits},
    {"facts", required_argument, nullptr, kFacts},
    {"output", required_argument, nullptr, kOutput},
    {"version", no_argument, nullptr, kVersion},
    {"help", no_argument, nullptr, kHelpOption},
    {nullptr, 0, nullptr, 0},
};

int usage_error(const std::string& message) {
    std::fputs(error_line(message).c_str(), stderr);
    return kExitUsage;
}

// What argparse, which parses the Python command's options, takes for an option rather
// than for the value of the one before: "-" and negative numbers are values, and so is
// anything with a blank.
bool looks_like_option(const char* arg) {
    if (arg[0] != '-' || arg[1] == '\0' || std::strchr(arg, ' ') != nullptr) return false;
    const char* p = arg + 1;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.' && p[1] != '\0') {
        for (++p; *p >= '0' && *p <= '9'; ++p) {
        }
    }
    return *p != '\0';
}

// Prints `text` on standard output; a failed write is told in one line.
bool print_out(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) {
        return true;
    }
    std::fputs(error_line(std::string("standard output: ") + std::strerror(errno)).c_str(), stderr);
    return false;
}

int run(int argc, char** argv) {
    CommandOptions options;
    opterr = 0;  // the messages below replace getopt's own
    for (;;) {
        const int previous = optind;
        const int option = getopt_long(argc, argv, ":h", kOptions, nullptr);
        if (option == -1) break;
        // "--output -x": a value given as the next argument must not look like an
        // option, so that both commands read the line alike.
        if (optarg != nullptr && optarg == argv[optind - 1] && looks_like_option(optarg)) {
            return usage_error("option '" + std::string(argv[optind - 2]) + "' needs an argument");
        }
        switch (option) {
            case kFormat: options.format = optarg; break;
            case kJson: options.json = true; break;
            case kWord: options.word = true; break;
            case kExplain: options.explain = true; break;
            case kWithinLimits: options.within_limits = true; break;
            case kFacts: options.facts = optarg; break;
            case kOutput: options.output = optarg; break;
            case kVersion: options.version = true; break;
            case 'h':
            case kHelpOption: return print_out(orvel_help()) ? kExitOk : kExitFailure;
            case ':':
                return usage_error("option '" + std::string(argv[optind - 1]) +
                                   "' needs an argument");
            default:
                return usage_error("unrecognized option '" +
                                   std::string(argv[previous < argc ? previous : argc - 1]) +
                                   "'");
        }
    }
    if (optind < argc) return usage_error("unexpected argument '" + std::string(argv[optind]) + "'");

    const CommandResult result = run_command(options);
    if (!print_out(result.out)) return kExitFailure;
    std::fputs(result.err.c_str(), stderr);
    return result.status;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe on standard output is a failed write, reported like any other.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fputs(error_line(e.what()).c_str(), stderr);
        return kExitFailure;
    }
}
