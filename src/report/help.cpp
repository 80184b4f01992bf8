#include "report/help.hpp"

// The text is made at configure time from the option table, doc/options.txt, which the
// manual page's options come from too.
const char* orvel_help() {
    return
#include "help_text.inc"
        ;
}
