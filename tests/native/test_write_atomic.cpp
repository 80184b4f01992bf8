#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "report/write_atomic.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    return names;
}

TEST(WriteAtomic, ReplacesTheFileWithMode0644AndLeavesNothingElse) {
    orvel_test::TempDir dir("orvel-write");
    const fs::path file = dir.path() / "orvel.prom";
    spit(file, "old content, longer than the new one\n");
    ::chmod(file.c_str(), 0600);
    const mode_t old_umask = ::umask(077);  // the mode must not depend on it
    write_atomic(file.string(), "new\n");
    ::umask(old_umask);
    EXPECT_EQ(slurp(file), "new\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"orvel.prom"});
}

TEST(WriteAtomic, CreatesAFileGivenWithoutADirectory) {
    orvel_test::TempDir dir("orvel-write");
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    write_atomic("orvel.features", "a=b\n");
    fs::current_path(cwd);
    EXPECT_EQ(slurp(dir.path() / "orvel.features"), "a=b\n");
}

TEST(WriteAtomic, FailuresLeaveTheOldFileAndNoTemporaryFile) {
    orvel_test::TempDir dir("orvel-write");
    const fs::path missing = dir.path() / "missing" / "orvel.prom";
    try {
        write_atomic(missing.string(), "new\n");
        ADD_FAILURE() << "no failure";
    } catch (const WriteError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot create a temporary file in " +
                                             missing.parent_path().string() +
                                             ": No such file or directory");
    }
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// A socket bound at `path`; closing the descriptor leaves the node.
void make_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(WriteAtomic, RefusesWhatIsNotARegularFile) {
    // A character device as well needs root: the readers' tests make one.
    orvel_test::TempDir dir("orvel-write");
    const fs::path directory = dir.path() / "directory";
    const fs::path fifo = dir.path() / "fifo";
    const fs::path socket = dir.path() / "socket";
    fs::create_directory(directory);
    spit(directory / "inside", "kept\n");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    make_socket(socket);
    for (const fs::path& node : {directory, fifo, socket}) {
        SCOPED_TRACE(node.filename());
        struct stat before {}, after {};
        ASSERT_EQ(::lstat(node.c_str(), &before), 0);
        try {
            write_atomic(node.string(), "new\n");
            ADD_FAILURE() << "no failure";
        } catch (const WriteError& e) {
            EXPECT_STREQ(e.what(), "not a regular file");
        }
        ASSERT_EQ(::lstat(node.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    EXPECT_EQ(names_in(directory), std::vector<std::string>{"inside"});
    std::vector<std::string> names = names_in(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"directory", "fifo", "socket"}));
}

TEST(WriteAtomic, ReplacesASymbolicLinkAndLeavesItsTarget) {
    orvel_test::TempDir dir("orvel-write");
    const fs::path target = dir.path() / "target";
    const fs::path link = dir.path() / "orvel.prom";
    spit(target, "target\n");
    fs::create_symlink(target, link);
    write_atomic(link.string(), "new\n");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(slurp(link), "new\n");
    EXPECT_EQ(slurp(target), "target\n");
}

TEST(WriteAtomic, DoneOnceRenamedThoughTheDirectoryCannotBeOpened) {
    // Mode 0300: the writer may create and rename in the directory but not open it to
    // sync it. Root reads it anyway, so a root test writes as nobody in a child.
    orvel_test::TempDir dir("orvel-write");
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    spit(out / "orvel.prom", "old\n");
    const bool root = ::geteuid() == 0;
    const uid_t nobody = 65534;
    if (root) {
        ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
        ASSERT_EQ(::chown(out.c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chown((out / "orvel.prom").c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(::chmod(out.c_str(), 0300), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
            ::_exit(3);
        }
        if (::open(out.c_str(), O_RDONLY | O_DIRECTORY) >= 0) ::_exit(4);  // a useless test
        try {
            write_atomic((out / "orvel.prom").string(), "new\n");
            ::_exit(0);
        } catch (const WriteError&) {
            ::_exit(1);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(out.c_str(), 0700);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: WriteError; 3: cannot become nobody; 4: the directory opened";
    EXPECT_EQ(slurp(out / "orvel.prom"), "new\n");
    EXPECT_EQ(names_in(out), std::vector<std::string>{"orvel.prom"});
}

}  // namespace
