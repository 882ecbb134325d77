#pragma once
// A loopback proxy that hands hostile answers to the program under test in place of a sandbox
// server's, one path at a time, and forwards everything else unchanged.

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace zerva::testing {

// A loopback proxy in front of one sandbox server: every call is forwarded with its headers,
// except the next `count` calls whose path holds `path_part`, which get the canned reply. A
// streamed reply is generated chunk by chunk, so the test itself never holds it.
class RewriteProxy {
  public:
    struct Reply {
        int status = 200;
        std::string body;
        std::size_t stream_bytes = 0;  // > 0: a body of this length, `body` as its start
        bool chunked = false;          // the streamed body without a Content-Length
        bool cut_forwarded = false;    // forward the call, then answer the first half of its reply
    };

    explicit RewriteProxy(int target_port) : _target_port(target_port) {
        const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            handle(req, res);
        };
        _server.http().Get(".*", handler);
        _server.http().Post(".*", handler);
        _server.http().Patch(".*", handler);
        _server.http().Delete(".*", handler);
        _server.start();
    }
    ~RewriteProxy() { _server.stop(); }
    RewriteProxy(const RewriteProxy&) = delete;
    RewriteProxy& operator=(const RewriteProxy&) = delete;

    std::string url() const { return _server.url(); }

    void answer(const std::string& path_part, Reply reply, int count = 1) {
        std::lock_guard lock(_mutex);
        _path_part = path_part;
        _reply = std::move(reply);
        _remaining = count;
        _answered = 0;
        _streamed = 0;
        _stream_cut = false;
    }
    void clear() { answer("", {}, 0); }
    int answered() {
        std::lock_guard lock(_mutex);
        return _answered;
    }
    std::size_t streamed() const { return _streamed; }
    bool stream_cut() const { return _stream_cut; }
    // Forwarded calls whose path holds `part`, since the proxy started.
    int forwarded(const std::string& part) {
        std::lock_guard lock(_mutex);
        return static_cast<int>(
            std::count_if(_forwarded.begin(), _forwarded.end(),
                          [&](const std::string& p) { return p.find(part) != std::string::npos; }));
    }

  private:
    std::optional<Reply> take(const std::string& path) {
        std::lock_guard lock(_mutex);
        if (_remaining > 0 && path.find(_path_part) != std::string::npos) {
            --_remaining;
            ++_answered;
            return _reply;
        }
        _forwarded.push_back(path);
        return std::nullopt;
    }

    // Writes the next chunk (at most `length` bytes) of a streamed body; false once the peer is gone.
    bool write_chunk(const std::string& head, std::size_t offset, std::size_t length,
                     httplib::DataSink& sink) {
        std::string chunk(std::min<std::size_t>(length, 64U * 1024U), 'a');
        for (std::size_t i = 0; offset + i < head.size() && i < chunk.size(); ++i) {
            chunk[i] = head[offset + i];
        }
        if (!sink.write(chunk.data(), chunk.size())) {
            _stream_cut = true;
            return false;
        }
        _streamed += chunk.size();
        return true;
    }

    void stream(httplib::Response& res, const Reply& reply) {
        const std::size_t total = reply.stream_bytes;
        res.status = reply.status;
        if (!reply.chunked) {
            res.set_content_provider(
                total, "application/json",
                [this, head = reply.body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    return write_chunk(head, offset, length, sink);
                });
            return;
        }
        res.set_chunked_content_provider(
            "application/json",
            [this, head = reply.body, total](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= total) {
                    sink.done();
                    return true;
                }
                return write_chunk(head, offset, total - offset, sink);
            });
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        const auto reply = take(req.path);
        if (reply && !reply->cut_forwarded) {
            if (reply->stream_bytes > 0) {
                stream(res, *reply);
                return;
            }
            res.status = reply->status;
            res.set_content(reply->body, "application/json");
            return;
        }
        httplib::Client client("127.0.0.1", _target_port);
        client.set_read_timeout(30, 0);
        httplib::Headers headers;
        for (const auto& [name, value] : req.headers) {
            if (name != "Host" && name != "Content-Length" && name != "Content-Type" &&
                name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
                name != "LOCAL_PORT") {
                headers.emplace(name, value);
            }
        }
        const std::string type = req.get_header_value("Content-Type");
        // Re-encoded from the parsed parameters: the raw target may carry them decoded.
        const std::string target =
            req.params.empty() ? req.path : req.path + "?" + httplib::detail::params_to_query_str(req.params);
        httplib::Result forwarded = req.method == "GET"      ? client.Get(target, headers)
                                    : req.method == "PATCH"  ? client.Patch(target, headers, req.body, type)
                                    : req.method == "DELETE" ? client.Delete(target, headers, req.body, type)
                                                             : client.Post(target, headers, req.body, type);
        if (!forwarded) {
            res.status = 502;
            return;
        }
        res.status = forwarded->status;
        for (const auto& [name, value] : forwarded->headers) {
            if (name == "Content-Range" || name == "Retry-After") {
                res.set_header(name, value);
            }
        }
        const std::string& body = forwarded->body;
        res.set_content(reply ? body.substr(0, body.size() / 2) : body,
                        forwarded->get_header_value("Content-Type"));
    }

    int _target_port;
    std::mutex _mutex;
    std::string _path_part;
    Reply _reply;
    int _remaining = 0;
    int _answered = 0;
    std::vector<std::string> _forwarded;
    std::atomic<std::size_t> _streamed{0};
    std::atomic<bool> _stream_cut{false};
    // Last, so it stops before the state its handlers use goes.
    LoopbackServer _server;
};

}  // namespace zerva::testing
