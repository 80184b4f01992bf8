#include "report/write_atomic.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "report/escape.hpp"

namespace {

WriteError failure(const std::string& what, int error) {
    return WriteError(what + ": " + std::strerror(error));
}

// Closes the descriptor and removes the temporary file unless the rename took it.
class TempFile {
public:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // The descriptor's close result: a delayed write error can show up only there.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }
    void renamed() { path_.clear(); }

private:
    int fd_;
    std::string path_;
};

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw failure("cannot write the temporary file", errno);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Makes the rename survive a crash sooner. Opening the directory needs read permission,
// which writing into it does not; some file systems cannot sync a directory (EINVAL).
void sync_directory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void write_atomic(const std::string& path, std::string_view text) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

    // rename(2) would put a regular file where a device node, a FIFO or a socket was, for
    // every process on the host; a mistyped path must not do that.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) &&
        !S_ISLNK(existing.st_mode)) {
        throw WriteError("not a regular file");
    }

    std::string pattern = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + '.' +
                          name + ".XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw failure("cannot create a temporary file in " + escaped(dir), errno);
    TempFile temp(fd, pattern);

    write_all(temp.fd(), text);
    // Readers may run as another user (a collector); mkstemp made it 0600.
    if (::fchmod(temp.fd(), 0644) != 0) throw failure("cannot make the temporary file readable", errno);
    if (::fsync(temp.fd()) != 0) throw failure("cannot sync the temporary file", errno);
    if (temp.close() != 0) throw failure("cannot close the temporary file", errno);
    if (::rename(temp.path().c_str(), path.c_str()) != 0) {
        throw failure("cannot rename the temporary file over it", errno);
    }
    temp.renamed();
    sync_directory(dir);
}
