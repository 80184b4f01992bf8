#include "cli/option_line.hpp"

#include <optional>
#include <utility>

namespace {

enum class Id { Help, Format, Json, Word, Explain, WithinLimits, Cards, Devices, Columns, Facts, Output, Version };

struct Spec {
    const char* name;
    Id id;
    bool takes_value;
};

// In the order the Python command declares them, which is the order an ambiguous
// prefix's message lists them in.
constexpr Spec kSpecs[] = {
    {"-h", Id::Help, false},         {"--help", Id::Help, false},
    {"--format", Id::Format, true},  {"--json", Id::Json, false},
    {"--word", Id::Word, false},     {"--explain", Id::Explain, false},
    {"--within-limits", Id::WithinLimits, false},
    {"--cards", Id::Cards, false},   {"--columns", Id::Columns, true},
    {"--devices", Id::Devices, false},
    {"--facts", Id::Facts, true},    {"--output", Id::Output, true},
    {"--version", Id::Version, false},
};

const Spec* exact(const std::string& name) {
    for (const Spec& spec : kSpecs) {
        if (name == spec.name) return &spec;
    }
    return nullptr;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// How a message names an option: all its spellings.
std::string label(const Spec& spec) { return spec.id == Id::Help ? "-h/--help" : spec.name; }

// What a message shows of a value, quoted.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// "-12" and "-1.5", in ASCII digits only: values, not options.
bool negative_number(const std::string& arg) {
    std::size_t i = 1;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < arg.size() && arg[i] >= '0' && arg[i] <= '9') ++i;
        return i > start;
    };
    const bool whole = digits();
    if (i == arg.size()) return whole;
    if (arg[i] != '.') return false;
    ++i;
    return digits() && i == arg.size();
}

struct Usage {
    std::string message;
};

// One argument that is an option: which (none when unknown), as spelt, and the value
// glued to it ("--format=json", "-hx").
struct Token {
    const Spec* spec = nullptr;
    std::string name;
    std::optional<std::string> glued;
};

// The option an argument names, or nothing when it is a value.
std::optional<Token> as_option(const std::string& arg) {
    if (arg.empty() || arg[0] != '-') return std::nullopt;
    if (const Spec* spec = exact(arg)) return Token{spec, arg, std::nullopt};
    if (arg.size() == 1) return std::nullopt;
    const std::size_t equals = arg.find('=');
    if (equals != std::string::npos) {
        if (const Spec* spec = exact(arg.substr(0, equals))) {
            return Token{spec, spec->name, arg.substr(equals + 1)};
        }
    }
    std::vector<Token> matches;
    if (arg[1] == '-') {
        // A long option is split at "=" only.
        const std::string prefix = arg.substr(0, equals);
        std::optional<std::string> glued;
        if (equals != std::string::npos) glued = arg.substr(equals + 1);
        for (const Spec& spec : kSpecs) {
            if (starts_with(spec.name, prefix)) matches.push_back({&spec, spec.name, glued});
        }
    } else {
        // A short option takes whatever follows it as its glued value.
        const std::string short_name = arg.substr(0, 2);
        for (const Spec& spec : kSpecs) {
            if (short_name == spec.name) {
                matches.push_back({&spec, spec.name, arg.substr(2)});
            } else if (starts_with(spec.name, arg)) {
                matches.push_back({&spec, spec.name, std::nullopt});
            }
        }
    }
    if (matches.size() > 1) {
        std::string names;
        for (const Token& match : matches) names += (names.empty() ? "" : ", ") + match.name;
        throw Usage{"ambiguous option: " + arg + " could match " + names};
    }
    if (matches.size() == 1) return matches.front();
    if (negative_number(arg) || arg.find(' ') != std::string::npos) return std::nullopt;
    return Token{nullptr, arg, std::nullopt};
}

void apply(CommandOptions& options, Id id, const std::string& value) {
    switch (id) {
        case Id::Format: options.format = value; break;
        case Id::Json: options.json = true; break;
        case Id::Word: options.word = true; break;
        case Id::Explain: options.explain = true; break;
        case Id::WithinLimits: options.within_limits = true; break;
        case Id::Cards: options.cards = true; break;
        case Id::Devices: options.devices = true; break;
        case Id::Columns: options.columns = value; break;
        case Id::Facts: options.facts = value; break;
        case Id::Output: options.output = value; break;
        case Id::Version: options.version = true; break;
        case Id::Help: break;
    }
}

OptionLine read(const std::vector<std::string>& args) {
    std::vector<std::string> options_part = args;
    std::vector<std::string> operands;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") {
            options_part.assign(args.begin(), args.begin() + i);
            operands.assign(args.begin() + i + 1, args.end());
            break;
        }
    }
    // Every argument is sorted first, so an ambiguous prefix anywhere is the error.
    std::vector<std::optional<Token>> tokens;
    for (const std::string& arg : options_part) tokens.push_back(as_option(arg));

    OptionLine line;
    std::vector<std::string> unknown;
    for (std::size_t i = 0; i < tokens.size();) {
        if (!tokens[i] || tokens[i]->spec == nullptr) {
            unknown.push_back(options_part[i++]);
            continue;
        }
        Token token = *tokens[i];
        std::size_t next = i + 1;
        // The options this argument holds, "-hh" two of them; all are checked before
        // any acts.
        std::vector<std::pair<Id, std::string>> found;
        for (;;) {
            const Spec& spec = *token.spec;
            if (!token.glued) {
                if (spec.takes_value) {
                    if (next >= tokens.size() || tokens[next]) {
                        throw Usage{"argument " + label(spec) + ": expected one argument"};
                    }
                    found.emplace_back(spec.id, options_part[next++]);
                } else {
                    found.emplace_back(spec.id, std::string());
                }
                break;
            }
            if (spec.takes_value) {
                found.emplace_back(spec.id, *token.glued);
                break;
            }
            const std::string glued = *token.glued;
            const Spec* more = nullptr;
            if (token.name[1] != '-' && !glued.empty()) more = exact(std::string("-") + glued[0]);
            if (more == nullptr) {
                throw Usage{"argument " + label(spec) + ": ignored explicit argument " + quoted(glued)};
            }
            found.emplace_back(spec.id, std::string());
            token = Token{more, more->name,
                          glued.size() > 1 ? std::optional<std::string>(glued.substr(1)) : std::nullopt};
        }
        for (const auto& [id, value] : found) {
            if (id == Id::Help) {
                line.kind = OptionLine::Kind::Help;
                return line;
            }
            apply(line.options, id, value);
        }
        i = next;
    }
    unknown.insert(unknown.end(), operands.begin(), operands.end());
    if (!unknown.empty()) {
        std::string joined;
        for (const std::string& arg : unknown) joined += (joined.empty() ? "" : " ") + arg;
        throw Usage{"unrecognized arguments: " + joined};
    }
    return line;
}

}  // namespace

OptionLine read_option_line(const std::vector<std::string>& args) {
    try {
        return read(args);
    } catch (const Usage& usage) {
        OptionLine line;
        line.kind = OptionLine::Kind::Usage;
        line.message = usage.message;
        return line;
    }
}
