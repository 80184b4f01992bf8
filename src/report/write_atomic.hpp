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
// collector nor a feature-file reader picks up) is written, made 0644, synced, closed
// and renamed over `path`, then the directory is synced. A `path` that exists and is
// neither a regular file nor a symbolic link (a device node, a FIFO, a socket, a
// directory) is refused before anything is written; a symbolic link is replaced, its
// target untouched. On any failure up to the rename the temporary file is removed,
// `path` is left as it was, and WriteError is thrown. Once the rename is done the write
// is: syncing the directory is then best effort, and its failure is no failed write.
void write_atomic(const std::string& path, std::string_view text);
