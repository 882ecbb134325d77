#pragma once
// A loopback server that answers every GET and POST with one fixed JSON body: exchange answers
// the simulator never gives (a list instead of a map, a position row with empty fields).

#include <httplib.h>

#include <string>

#include "support/loopback_server.h"

namespace zerva::runner::trade_test {

class FixedAnswerServer {
  public:
    explicit FixedAnswerServer(const std::string& body) {
        auto answer = [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/json");
        };
        _server.http().Get(".*", answer);
        _server.http().Post(".*", answer);
        _server.start();
    }
    std::string url() const { return _server.url(); }

  private:
    zerva::testing::LoopbackServer _server;
};

}  // namespace zerva::runner::trade_test
