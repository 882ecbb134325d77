// The requests to end the program arrive as the interrupt the event loop watches, whichever
// signal brought them.

#include "platform/console.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <csignal>

namespace zerva::platform {
namespace {

TEST(Interrupt, CtrlCTerminateAndHangUpAllRaiseTheInterrupt) {
    install_interrupt_handler();
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        clear_interrupt();
        ASSERT_FALSE(interrupt_raised());
        ASSERT_EQ(std::raise(sig), 0);
        EXPECT_TRUE(interrupt_raised());
        // The event loop's descriptor wakes as well.
        pollfd p{interrupt_notify_fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 1);
    }
    clear_interrupt();
}

}  // namespace
}  // namespace zerva::platform
