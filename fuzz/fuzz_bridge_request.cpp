// Requests of any shape into the bridge's handler: header lines ("Name: value"), an empty line,
// then the body. A first line "OPTIONS" makes it a preflight, else it is a POST; a line that
// starts with "/" is the path. Keys never verify:
// the exchange address is a loopback port that refuses connections.

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bridge/command_bridge.h"
#include "common/settings.h"
#include "fuzz/fuzz_support.h"

namespace {

std::filesystem::path g_base;
zerva::bridge::Handler* g_handler = nullptr;

// A port held bound and never listened on: connections to it are refused at once, and no other
// process can take it while the fuzzer runs.
int refusing_port() {
    static const int port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::abort();
        }
        return static_cast<int>(ntohs(addr.sin_port));
    }();
    return port;
}

void parse_request(std::string_view input, httplib::Request& req, std::string& body) {
    const auto end_of_head = input.find("\n\n");
    const std::string_view head = input.substr(0, end_of_head);
    body = end_of_head == std::string_view::npos ? std::string() : std::string(input.substr(end_of_head + 2));
    req.method = head.rfind("OPTIONS\n", 0) == 0 ? "OPTIONS" : "POST";
    req.path = "/command";
    std::size_t start = 0;
    while (start < head.size()) {
        const auto nl = head.find('\n', start);
        const std::string_view line =
            head.substr(start, nl == std::string_view::npos ? head.size() - start : nl - start);
        start = nl == std::string_view::npos ? head.size() : nl + 1;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            if (!line.empty() && line.front() == '/') {
                req.path = std::string(line);
            }
            continue;
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        req.headers.emplace(std::string(line.substr(0, colon)), std::string(value));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zerva::fuzz::quiet_logs();
    zerva::common::settings().set("BYBIT_TESTNET_BASE_URL",
                                  "http://127.0.0.1:" + std::to_string(refusing_port()));
    zerva::common::settings().set("BRIDGE_ALLOWED_ORIGIN", "http://127.0.0.1:8000");
    g_base = std::filesystem::temp_directory_path() / ("zerva-fuzz-bridge-" + std::to_string(::getpid()));
    std::filesystem::create_directories(g_base);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_base, ec);
    });
    zerva::bridge::BridgeOptions options;
    options.app_data_base = g_base;
    options.console = [](const std::string&) {};
    options.verify.timeout_seconds = 1.0;
    static zerva::bridge::Handler handler(options);
    g_handler = &handler;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    httplib::Request req;
    httplib::Response res;
    std::string body;
    parse_request(zerva::fuzz::as_text(data, size), req, body);
    if (req.method == "OPTIONS") {
        g_handler->do_OPTIONS(req, res);
        return 0;
    }
    const std::size_t wanted = g_handler->body_length_to_read(req);
    if (wanted > zerva::bridge::BRIDGE_MAX_BODY) {
        std::abort();  // the handler promised never to read more than its limit
    }
    g_handler->do_POST(req, body.substr(0, wanted), res);
    if (res.status < 200 || res.status > 599) {
        std::abort();
    }
    return 0;
}
