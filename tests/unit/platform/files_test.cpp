#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

namespace zerva::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _root = fs::temp_directory_path() / ("zerva_files_test_" + std::to_string(::getpid()));
        fs::remove_all(_root);
        fs::create_directories(_root);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(_root, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(_root, ec);
    }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777U;
    }
    std::vector<std::string> names_in(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path _root;
};

TEST_F(FilesTest, CreatePrivateDirMakesParentsAndIsUserOnly) {
    const auto dir = _root / "a" / "b" / "ZervaRunner";
    create_private_dir(dir);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(mode_of(dir), 0700U);
    create_private_dir(dir);  // already there: no error
    const auto blocker = _root / "file";
    std::ofstream(blocker) << "x";
    EXPECT_THROW(create_private_dir(blocker), fs::filesystem_error);
    EXPECT_THROW(create_private_dir(blocker / "sub"), fs::filesystem_error);
}

TEST_F(FilesTest, AtomicWriteReplacesWholeFileUserOnlyWithoutLeftovers) {
    const auto file = _root / ".env";
    write_file_atomic(file, "A=1\n");
    EXPECT_EQ(read_file(file), "A=1\n");
    EXPECT_EQ(mode_of(file), 0600U);

    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    write_file_atomic(file, std::string("B=2\n\0binary", 11));
    EXPECT_EQ(read_file(file), std::string("B=2\n\0binary", 11));
    EXPECT_EQ(mode_of(file), 0600U);
    write_file_atomic(file, "");
    EXPECT_EQ(read_file(file), "");
    EXPECT_EQ(names_in(_root), std::vector<std::string>{".env"});
}

TEST_F(FilesTest, FailedWriteThrowsAndLeavesTheOldFile) {
    EXPECT_THROW(write_file_atomic(_root / "missing" / "f.txt", "x"), fs::filesystem_error);

    // The rename step fails over a non-empty folder: the folder stays and no temporary is left.
    const auto busy = _root / "busy";
    fs::create_directories(busy / "inner");
    EXPECT_THROW(write_file_atomic(busy, "x"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(busy / "inner"));
    EXPECT_EQ(names_in(_root), std::vector<std::string>{"busy"});

    const auto dir = _root / "ro";
    fs::create_directories(dir);
    const auto file = dir / "device_id.txt";
    write_file_atomic(file, "old");
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root ignores directory permissions";
    }
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(write_file_atomic(file, "new"), fs::filesystem_error);
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_EQ(read_file(file), "old");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"device_id.txt"});
}

// Holds for root too, which the permission check above cannot reach: only a rename gives the
// path a new inode, and a reader that opened the old file keeps reading the old bytes whole.
TEST_F(FilesTest, WriteGivesANewFileAndAnOpenReaderKeepsTheOldBytes) {
    const auto file = _root / ".env";
    const std::string old_text = "BYBIT_API_KEY=old\nBYBIT_API_SECRET=old-secret\n";
    write_file_atomic(file, old_text);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    write_file_atomic(file, "BYBIT_API_KEY=new\n");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    std::string seen(256, '\0');
    const auto n = ::pread(reader, seen.data(), seen.size(), 0);
    ::close(reader);
    ASSERT_GE(n, 0);
    seen.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(seen, old_text);
    EXPECT_EQ(read_file(file), "BYBIT_API_KEY=new\n");
}

// The file-size limit binds root as well: a write cut short by it must leave the old file.
TEST_F(FilesTest, WriteCutShortByTheFileSizeLimitLeavesTheOldFile) {
    const auto file = _root / "device_id.txt";
    write_file_atomic(file, "old");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool threw = false;
    try {
        write_file_atomic(file, std::string(64, 'n'));
    } catch (const fs::filesystem_error&) {
        threw = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_TRUE(threw);
    EXPECT_EQ(read_file(file), "old");
    EXPECT_EQ(names_in(_root), std::vector<std::string>{"device_id.txt"});
}

TEST_F(FilesTest, StaleTempFilesOfOurOwnNamingAreRemovedAndNothingElse) {
    const auto now = fs::file_time_type::clock::now();
    const auto make = [&](const std::string& name, bool old) {
        std::ofstream(_root / name) << "BYBIT_API_SECRET=s\n";
        fs::last_write_time(_root / name, old ? now - std::chrono::hours(2) : now);
    };
    make(".env.tmp-0123abcd", true);
    make(".device_id.txt.tmp-deadbeef", true);
    make(".env.tmp-89abcdef", false);  // written after the cut-off: maybe a write in flight
    make(".env.tmp-0123ABCD", true);   // not our digits
    make(".env.tmp-0123abc", true);    // too short
    make(".env.tmp-0123abcde", true);  // too long
    make("env.tmp-0123abcd", true);    // no leading dot
    make(".env", true);
    fs::create_directory(_root / ".d.tmp-01234567");
    fs::create_symlink(_root / ".env", _root / ".l.tmp-01234567");
    fs::create_directories(_root / "sub");
    std::ofstream(_root / "sub" / ".env.tmp-0123abcd") << "x";
    fs::last_write_time(_root / "sub" / ".env.tmp-0123abcd", now - std::chrono::hours(2));

    EXPECT_EQ(remove_stale_temp_files(_root, now - std::chrono::hours(1)), 2u);
    EXPECT_EQ(names_in(_root),
              (std::vector<std::string>{".d.tmp-01234567", ".env", ".env.tmp-0123ABCD", ".env.tmp-0123abc",
                                        ".env.tmp-0123abcde", ".env.tmp-89abcdef", ".l.tmp-01234567",
                                        "env.tmp-0123abcd", "sub"}));
    EXPECT_TRUE(fs::exists(_root / "sub" / ".env.tmp-0123abcd"));
    EXPECT_EQ(remove_stale_temp_files(_root / "missing", now), 0u);
    // This process's own start is the usual cut-off: nothing it wrote itself counts as stale.
    EXPECT_LE(process_start_file_time(), fs::file_time_type::clock::now());
    EXPECT_EQ(remove_stale_temp_files(_root, process_start_file_time()), 0u);
}

TEST_F(FilesTest, ReadFileReportsMissingAndUnreadable) {
    EXPECT_FALSE(read_file(_root / "nope").has_value());
    EXPECT_FALSE(read_file(_root).has_value());
    try {
        read_file_or_throw(_root / "nope");
        FAIL() << "no error for a missing file";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(e.path1(), _root / "nope");
    }
    EXPECT_THROW(read_file_or_throw(_root), fs::filesystem_error);
    EXPECT_STREQ(line_ending(), "\n");
}

}  // namespace
}  // namespace zerva::platform
