// The native `orvel` program: the options of the Python command, read by the same
// rules (cli/option_line.hpp), and the same command behind them (report/command.hpp),
// so both print the same bytes and exit the same way.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cli/option_line.hpp"
#include "report/command.hpp"
#include "report/escape.hpp"
#include "report/help.hpp"

namespace {

// Prints `text` on standard output; a failed write is told in one line.
bool print_out(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) {
        return true;
    }
    std::fputs(error_line(std::string("standard output: ") + std::strerror(errno)).c_str(), stderr);
    return false;
}

int run(int argc, char** argv) {
    const OptionLine line = read_option_line(std::vector<std::string>(argv + 1, argv + argc));
    switch (line.kind) {
        case OptionLine::Kind::Help: return print_out(orvel_help()) ? kExitOk : kExitFailure;
        case OptionLine::Kind::Usage:
            // The message may hold what was typed, a newline or a stray byte too.
            std::fputs(error_line(escaped(line.message)).c_str(), stderr);
            return kExitUsage;
        case OptionLine::Kind::Run: break;
    }
    const CommandResult result = run_command(line.options);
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
