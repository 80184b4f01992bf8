#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

// What failed and why, "cannot ...: <the system's message>".
class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Replaces `path` with `text` so that a reader sees the old file or the new one, never
// a part: a hidden temporary file beside it (".<name>.XXXXXX", which neither a textfile
// collector nor a feature-file reader picks up) is written, synced, made 0644 and
// renamed over `path`, then the directory is synced. On any failure the temporary file
// is removed, `path` is left as it was, and WriteError is thrown.
void write_atomic(const std::string& path, std::string_view text);
