#include "platform/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace zerva::platform {
namespace {

// The name the system holds for a fresh thread after it named itself.
std::string name_seen_by_system(const std::string& requested) {
    std::string seen;
    std::thread t([&] {
        set_current_thread_name(requested);
        char buf[64] = {};
        ASSERT_EQ(pthread_getname_np(pthread_self(), buf, sizeof buf), 0);
        seen = buf;
    });
    t.join();
    return seen;
}

TEST(ThreadName, NamesTheCallingThreadWithinTheSystemLimit) {
    struct Case {
        std::string requested;
        std::string expected;
    };
    const Case cases[] = {
        {"RunnerService", "RunnerService"},
        {"exactly15bytes!", "exactly15bytes!"},
        // The kernel refuses names over 15 bytes whole; they must be cut, not dropped.
        {"ZervaRunnerPairingUI", "ZervaRunnerPair"},
        // A two-byte character across byte 15 is left out rather than split.
        {"abcdefghijklmn\xc3\xa9xyz", "abcdefghijklmn"},
        {"abcdefghijklm\xc3\xa9xyz", "abcdefghijklm\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        EXPECT_EQ(name_seen_by_system(c.requested), c.expected);
    }
}

TEST(ThreadName, LeavesOtherThreadsAlone) {
    char before[64] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), before, sizeof before), 0);
    EXPECT_EQ(name_seen_by_system("worker"), "worker");
    char after[64] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), after, sizeof after), 0);
    EXPECT_STREQ(before, after);
}

}  // namespace
}  // namespace zerva::platform
