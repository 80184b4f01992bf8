#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// A file opened read-only and read with read(2), closed on every path. Every byte the
// kernel hands out is the caller's: a failed read ends the file like its end does, and
// nothing read before it is lost.
class FileReader {
public:
    explicit FileReader(const char* path) noexcept : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
    ~FileReader() {
        if (fd_ >= 0) {
            ::close(fd_);  // a failed close loses nothing that was read
        }
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool is_open() const noexcept { return fd_ >= 0; }

    // Up to `size` bytes into `data`; 0 at the end of the file or on a read error.
    std::size_t read(char* data, std::size_t size) noexcept {
        for (;;) {
            const ssize_t got = ::read(fd_, data, size);
            if (got >= 0) {
                return static_cast<std::size_t>(got);
            }
            if (errno != EINTR) {
                return 0;
            }
        }
    }

private:
    int fd_;
};
