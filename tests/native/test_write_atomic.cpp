#include <gtest/gtest.h>

#include <sys/stat.h>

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
    // A directory where the file should go: the rename over it fails after the write.
    const fs::path taken = dir.path() / "taken";
    fs::create_directory(taken);
    spit(taken / "inside", "kept\n");
    struct Case {
        std::string path;
        const char* message;
    } const cases[] = {
        {(dir.path() / "missing" / "orvel.prom").string(),
         "cannot create a temporary file in "},
        {taken.string(), "cannot rename the temporary file over it: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            write_atomic(c.path, "new\n");
            ADD_FAILURE() << "no failure";
        } catch (const WriteError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0U) << e.what();
        }
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
    EXPECT_EQ(names_in(taken), std::vector<std::string>{"inside"});
    EXPECT_EQ(slurp(taken / "inside"), "kept\n");
}

}  // namespace
