// One copy per configuration folder: a second try is refused while the first holds the lock,
// the lock goes with its holder however that ends, and folders do not meet.

#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include "support/temp_dir.h"

namespace zerva::platform {
namespace {

namespace fs = std::filesystem;
using State = SingleInstance::State;

TEST(SingleInstance, SecondTryIsRefusedUntilTheFirstGoes) {
    testing::TempDir dir;
    const fs::path config = dir.path() / "ZervaRunner";
    auto first = std::make_unique<SingleInstance>(config);
    ASSERT_EQ(first->state(), State::acquired) << first->error();
    {
        SingleInstance second(config);
        EXPECT_EQ(second.state(), State::held_elsewhere);
        // Another profile's folder is guarded on its own.
        SingleInstance other(dir.path() / "Other" / "ZervaRunner");
        EXPECT_EQ(other.state(), State::acquired) << other.error();
    }
    first.reset();
    SingleInstance third(config);
    EXPECT_EQ(third.state(), State::acquired) << third.error();
}

#ifndef _WIN32
TEST(SingleInstance, RefusedTryLeavesTheFolderAsItWas) {
    testing::TempDir dir;
    const fs::path config = dir.path() / "ZervaRunner";
    SingleInstance first(config);
    ASSERT_EQ(first.state(), State::acquired) << first.error();
    const fs::path lock = config / SINGLE_INSTANCE_LOCK_FILE;
    std::ofstream(lock) << "left by someone";
    const auto written = fs::last_write_time(lock);
    SingleInstance second(config);
    EXPECT_EQ(second.state(), State::held_elsewhere);
    std::ifstream in(lock);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "left by someone");
    EXPECT_EQ(fs::last_write_time(lock), written);
}

TEST(SingleInstance, LockOfAKilledProcessDoesNotBlockTheNextStart) {
    testing::TempDir dir;
    const fs::path config = dir.path() / "ZervaRunner";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SingleInstance held(config);
        const char byte = held.state() == State::acquired ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    {
        SingleInstance while_alive(config);
        EXPECT_EQ(while_alive.state(), State::held_elsewhere);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_TRUE(fs::exists(config / SINGLE_INSTANCE_LOCK_FILE));  // the stale file is still there
    SingleInstance next(config);
    EXPECT_EQ(next.state(), State::acquired) << next.error();
}
#endif

}  // namespace
}  // namespace zerva::platform
