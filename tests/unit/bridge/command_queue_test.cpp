#include "bridge/command_queue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/env_file.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace zerva::bridge {
namespace {

namespace fs = std::filesystem;

class QueueFile : public ::testing::Test {
  protected:
    fs::path file() const { return commands_file(tmp.path()); }
    fs::path kept() const {
        fs::path p = file();
        p += ".1";
        return p;
    }
    std::vector<std::string> lines_of(const fs::path& p) const {
        const auto text = platform::read_file(p);
        return text ? split_lines(*text) : std::vector<std::string>{};
    }
    static Json command(const std::string& id) { return Json{{"id", id}, {"action", "PING"}}; }

    testing::TempDir tmp;
};

TEST_F(QueueFile, ALineThatWouldPassTheCapStartsANewFileAndKeepsTheFullOne) {
    fs::create_directories(file().parent_path());
    // Full but for exactly the next line.
    const std::string fits = command("fits").dump() + "\n";
    std::string full(COMMAND_QUEUE_MAX_BYTES - fits.size(), 'x');
    for (std::size_t at = 99; at < full.size(); at += 100) {
        full[at] = '\n';
    }
    full.back() = '\n';
    platform::write_file_atomic(file(), full);

    append_command(command("fits"), tmp.path());  // the file reaches the cap with it
    EXPECT_FALSE(fs::exists(kept()));
    EXPECT_EQ(fs::file_size(file()), COMMAND_QUEUE_MAX_BYTES);
    append_command(command("first"), tmp.path());
    ASSERT_TRUE(fs::exists(kept()));
    EXPECT_TRUE(platform::read_file(kept()) == full + fits) << "the full file was not kept as it was";
    EXPECT_EQ(lines_of(file()), std::vector<std::string>{command("first").dump()});
    append_command(command("second"), tmp.path());
    EXPECT_EQ(lines_of(file()),
              (std::vector<std::string>{command("first").dump(), command("second").dump()}));
}

TEST_F(QueueFile, ManyAppendsKeepTheNewestLinesWithinTwiceTheCap) {
    constexpr std::uintmax_t CAP = 1000;
    constexpr int COUNT = 500;
    for (int i = 0; i < COUNT; ++i) {
        append_command(command("c" + std::to_string(i)), tmp.path(), CAP);
    }
    EXPECT_LE(fs::file_size(file()), CAP);
    EXPECT_LE(fs::file_size(kept()), CAP);
    std::vector<std::string> all = lines_of(kept());
    for (auto& l : lines_of(file())) {
        all.push_back(l);
    }
    // The newest lines, in order, with none missing between them.
    ASSERT_GT(all.size(), 20u);
    for (std::size_t k = 0; k < all.size(); ++k) {
        const int id = COUNT - static_cast<int>(all.size()) + static_cast<int>(k);
        EXPECT_EQ(all[k], command("c" + std::to_string(id)).dump());
    }
    // A file past the cap after the one new line (no older line to move) still takes it.
    append_command(Json{{"id", std::string(2 * CAP, 'z')}}, tmp.path(), CAP);
    EXPECT_EQ(lines_of(file()).size(), 1u);
}

TEST_F(QueueFile, AppendsSideBySideLoseNoLineOfTheFilesKept) {
    constexpr std::uintmax_t CAP = 4000;
    constexpr int THREADS = 8;
    constexpr int EACH = 100;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                append_command(command(std::to_string(t) + "-" + std::to_string(i)), tmp.path(), CAP);
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    std::set<std::string> seen;
    std::size_t bytes = 0;
    for (const auto& p : {kept(), file()}) {
        EXPECT_LE(fs::file_size(p), CAP);
        for (const auto& l : lines_of(p)) {
            bytes += l.size() + 1;
            const Json parsed = Json::parse(l);  // whole lines only
            EXPECT_TRUE(seen.insert(parsed["id"].get<std::string>()).second) << l;
        }
    }
    // Only a rotation drops lines, and it keeps a full file: more than half the cap each time.
    EXPECT_GT(bytes, CAP);
}

}  // namespace
}  // namespace zerva::bridge
