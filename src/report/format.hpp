#pragma once

#include <optional>
#include <string_view>

// What a front door prints or writes.
enum class Format { Text, Json, Word, Prometheus, Nfd };

// "text", "json", "word", "prometheus" or "nfd"; nothing for any other name.
std::optional<Format> parse_format(std::string_view name);

// The names above as a person reads them in a message: "text, json, ... or nfd".
const char* format_choices();

// Only the formats for a person (text) and for programs that want everything (json)
// carry the rule trace.
bool format_takes_trace(Format format);
