#pragma once

#include <string>
#include <vector>

#include "report/command.hpp"

// An option line read by the rules of the Python command's parser (argparse's), so that
// both commands take every line alike: the options may be shortened to any unambiguous
// prefix; "-h" takes further flags glued to it ("-hh"); a value is the next argument
// unless that one looks like an option (a negative number, "-" or anything holding a
// blank does not); an ambiguous prefix is an error before anything else, --help acts
// where it stands, and unknown options are told only once the whole line is read.
// "--" ends the options; what follows it is never an option.
struct OptionLine {
    enum class Kind { Run, Help, Usage };
    Kind kind = Kind::Run;
    CommandOptions options;  // for Run
    std::string message;     // for Usage: what is wrong with the line
};

OptionLine read_option_line(const std::vector<std::string>& args);
