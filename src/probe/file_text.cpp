#include "probe/file_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "probe/readers.hpp"

const char* file_state_text(FileState state) {
    switch (state) {
        case FileState::Missing: return "missing";
        case FileState::Unreadable: return "unreadable";
        case FileState::Empty: return "empty";
        case FileState::NotANumber: return "not a number";
        case FileState::TooLong: return "too long";
        case FileState::Unrecognised: return "unrecognised";
        case FileState::Limit:
        case FileState::NoLimit: break;
    }
    return "";
}

namespace {

// A descriptor closed on every path.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);  // a failed close loses nothing that was read
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Read without blocking: without O_NONBLOCK a FIFO would hold the open, and the probe,
// for ever. Regular files only: the kernel's files are, and a FIFO or a device where one
// was expected is not read at all.
int open_regular(const std::string& path, FileState& state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        state = error == ENOENT || error == ENOTDIR ? FileState::Missing
                : error == ENAMETOOLONG             ? FileState::TooLong
                                                    : FileState::Unreadable;
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        state = FileState::Unreadable;
        return -1;
    }
    return fd;
}

// One read(2), retried on a signal; -1 on an error.
ssize_t read_some(int fd, char* data, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, data, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

constexpr std::size_t kLimitFileBytes = 4096;

// A small file by read_limit_file's rules, its bytes handed to `take` (with the result
// to fill) straight from the buffer.
template <typename Take>
FileText read_small_file(const std::string& path, Take&& take) {
    FileText out;
    const int saved_errno = errno;
    const Descriptor file(open_regular(path, out.state));
    if (file.get() >= 0) {
        char buffer[kLimitFileBytes];
        std::size_t size = 0;
        while (size < sizeof buffer) {
            const ssize_t got = read_some(file.get(), buffer + size, sizeof buffer - size);
            if (got < 0) {
                out.state = FileState::Unreadable;
                break;
            }
            const bool short_read = static_cast<std::size_t>(got) < sizeof buffer - size;
            size += static_cast<std::size_t>(got);
            if (short_read) break;
        }
        if (out.state == FileState::Limit) take(std::string_view(buffer, size), out);
    }
    errno = saved_errno;
    return out;
}

}  // namespace

FileText read_limit_file(const std::string& path) {
    return read_small_file(path, [](std::string_view raw, FileText& out) { out.text.assign(trim_view(raw)); });
}

FileText read_line_file(const std::string& path) {
    return read_small_file(path, [](std::string_view raw, FileText& out) {
        const std::size_t end = raw.find('\n');
        if (end == std::string_view::npos || end + 1 != raw.size()) {
            out.state = FileState::Unrecognised;
            return;
        }
        out.text.assign(trim_view(raw.substr(0, end)));
        if (out.text.empty()) out.state = FileState::Empty;
    });
}

FileText read_whole_file(const std::string& path, std::size_t most) {
    FileText out;
    const int saved_errno = errno;
    const Descriptor file(open_regular(path, out.state));
    if (file.get() >= 0) {
        // Through a buffer on the stack: the process's files are a page or two, so the
        // text is one allocation of their size (a seq_file hands out what fits).
        char chunk[16 * 1024];
        for (;;) {
            const ssize_t got = read_some(file.get(), chunk, sizeof chunk);
            if (got < 0) {
                out.state = FileState::Unreadable;
                break;
            }
            if (got == 0) break;
            if (out.text.size() + static_cast<std::size_t>(got) > most) {
                out.state = FileState::TooLong;
                break;
            }
            out.text.append(chunk, static_cast<std::size_t>(got));
        }
        if (out.state == FileState::Limit) {
            const std::string_view kept = trim_view(out.text);
            if (kept.size() != out.text.size()) out.text = std::string(kept);
        } else {
            out.text.clear();
        }
    }
    errno = saved_errno;
    return out;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<dev_t> parse_dev(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint64_t> major_number = parse_decimal(text.substr(0, colon));
    const std::optional<std::uint64_t> minor_number = parse_decimal(text.substr(colon + 1));
    if (!major_number || !minor_number || *major_number > 0xfffff || *minor_number > 0xfffff) {
        return std::nullopt;
    }
    return makedev(static_cast<unsigned>(*major_number), static_cast<unsigned>(*minor_number));
}
