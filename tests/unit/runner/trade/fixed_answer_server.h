#pragma once
// A loopback server that answers every GET and POST with one fixed JSON body: exchange answers
// the simulator never gives (a list instead of a map, a position row with empty fields).

#include <httplib.h>

#include <string>
#include <thread>

namespace zerva::runner::trade_test {

class FixedAnswerServer {
  public:
    explicit FixedAnswerServer(std::string body) {
        auto answer = [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/json");
        };
        _server.Get(".*", answer);
        _server.Post(".*", answer);
        _port = _server.bind_to_any_port("127.0.0.1");
        // The socket already listens after the bind, so clients may connect before the loop runs.
        _thread = std::thread([this] { _server.listen_after_bind(); });
    }
    ~FixedAnswerServer() {
        _server.stop();
        _thread.join();
    }
    FixedAnswerServer(const FixedAnswerServer&) = delete;
    FixedAnswerServer& operator=(const FixedAnswerServer&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }

  private:
    httplib::Server _server;
    int _port = 0;
    std::thread _thread;
};

}  // namespace zerva::runner::trade_test
