#pragma once

#include <exception>
#include <optional>
#include <string>

#include "probe/devices.hpp"
#include "probe/hw_facts.hpp"
#include "probe/inventory.hpp"
#include "probe/within_limits.hpp"

// The `orvel` command after option parsing, shared by the native program and the
// Python one so that both print the same bytes and fail the same way.
struct CommandOptions {
    std::optional<std::string> format;  // --format NAME
    bool json = false;                  // --json
    bool word = false;                  // --word
    bool explain = false;               // --explain
    bool within_limits = false;         // --within-limits
    bool cards = false;                 // --cards
    bool devices = false;               // --devices
    bool version = false;               // --version
    std::optional<std::string> facts;   // --facts FILE, "-" for standard input
    std::optional<std::string> output;  // --output FILE
    std::optional<std::string> columns; // --columns LIST: the card table's columns, or "help"
};

// What the command prints and its exit status: 0 success, 1 a probe or write failure,
// 2 bad usage or bad recorded facts. A failure has no `out` and one `err` line
// starting "orvel: "; a success may have one too, "orvel: warning: ...", when what was
// asked for is rarely what is meant (a node's formats under one process's limits).
struct CommandResult {
    int status = 0;
    std::string out;
    std::string err;
};

enum : int { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// Runs the command: recorded facts from `--facts` (read from `stdin_fd` for "-") or a
// probe through `probe` (through `limited_probe` for `--within-limits`, through
// `cards_probe` for `--cards` and for the formats that report the cards, through
// `devices_probe` for `--devices`), classified,
// rendered, printed or written to `--output`.
CommandResult run_command(const CommandOptions& options, int stdin_fd, HwFacts (*probe)(),
                          LimitedFacts (*limited_probe)() = &fill_limited_facts_platform,
                          CardsProbe (*cards_probe)() = &fill_cards_probe_platform,
                          DevicesProbe (*devices_probe)() = &read_devices_platform);

// The same on this machine: standard input and the platform's probe.
CommandResult run_command(const CommandOptions& options);

// "orvel: <message>\n": how every failure is told, the front doors' own usage errors too.
std::string error_line(const std::string& message);

// What a failed probe says after "orvel: ": a failed DRM scan in one wording whichever
// C++ runtime the build has, "cannot open the DRM class directory: /sys/class/drm: Not a
// directory"; anything else its what().
std::string probe_failure_message(const std::exception& error);
