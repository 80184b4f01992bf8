#include "report/help.hpp"

// Lines of at most 80 columns, the options in the order of the usage line.
const char* orvel_help() {
    return "usage: orvel [--format FORMAT | --json | --word] [--explain] [--within-limits]\n"
           "             [--cards] [--facts FILE] [--output FILE] [--version] [--help]\n"
           "\n"
           "Print this machine's hardware tier, the reason for it and the facts behind it.\n"
           "\n"
           "options:\n"
           "  --format FORMAT  text (the default), json, word, prometheus or nfd\n"
           "  --json           the same as --format json\n"
           "  --word           the same as --format word\n"
           "  --explain        add the rules that decided, with the facts and thresholds they\n"
           "                   compared (text and json)\n"
           "  --within-limits  the facts and tier of what this process may use: its cgroup\n"
           "                   memory and CPU limits, CPU affinity and the cards it may use\n"
           "  --cards          every graphics card instead: identity, dedicated memory and\n"
           "                   whether the tier rests on it (text and json); with\n"
           "                   --within-limits, whether this process may use it\n"
           "  --facts FILE     classify a recorded facts record (what --format json prints, or\n"
           "                   its \"facts\" object) instead of this machine; - reads standard\n"
           "                   input\n"
           "  --output FILE    replace FILE atomically with the output instead of printing it\n"
           "  --version        print the version and exit\n"
           "  -h, --help       print this help and exit\n";
}
