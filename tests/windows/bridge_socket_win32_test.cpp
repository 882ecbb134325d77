// The bridge owns its port on Windows: the listening socket is exclusive, so no other process
// can bind 127.0.0.1 on that port beside it.

#include <gtest/gtest.h>
#include <winsock2.h>

#include "bridge/command_bridge.h"
#include "support/temp_dir.h"

namespace zerva::bridge {
namespace {

int socket_option(std::uintptr_t sock, int name) {
    int value = -1;
    int length = sizeof(value);
    if (::getsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, name, reinterpret_cast<char*>(&value), &length) !=
        0) {
        return -1000 - WSAGetLastError();
    }
    return value;
}

TEST(BridgeSocket, ListensWithExclusiveAddressUseAndWithoutReuse) {
    testing::TempDir dir;
    BridgeOptions options;
    options.app_data_base = dir.path();
    BridgeServer server(options);
    const int port = server.start(0);
    ASSERT_GT(port, 0);
    EXPECT_EQ(socket_option(server.listening_socket(), SO_EXCLUSIVEADDRUSE), 1);
    EXPECT_EQ(socket_option(server.listening_socket(), SO_REUSEADDR), 0);
    server.stop();
}

}  // namespace
}  // namespace zerva::bridge
