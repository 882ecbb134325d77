// The event writer: the link's events, sent one after the other in the order given, by a thread
// of its own on a connection of its own, so that a handler need not wait for an event no step of
// it reads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/logging.h"
#include "net/http_session.h"
#include "platform/thread_name.h"
#include "runner/backend/backend_link.h"

namespace zerva::runner {

class BackendLink::EventWriter {
  public:
    explicit EventWriter(BackendLink& link) : _link(link) {}
    ~EventWriter() { stop(); }
    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;

    // Queues the event, waiting while the queue is full; its number in the order.
    std::uint64_t push(std::unique_ptr<QueuedEvent> event) {
        std::unique_lock lock(_mutex);
        _space.wait(lock, [this] { return _queue.size() < MAX_QUEUED_EVENTS || _stopping; });
        if (!_thread.joinable()) {
            _thread = std::thread([this] { run(); });
            _thread_id = _thread.get_id();
        }
        _queue.push_back(std::move(event));
        ++_posted;
        _work.notify_one();
        return _posted;
    }

    // Every event queued so far sent (or failed). A no-op on the writer's own thread.
    void flush() {
        std::unique_lock lock(_mutex);
        if (std::this_thread::get_id() == _thread_id) {
            return;
        }
        const std::uint64_t last = _posted;
        _done.wait(lock, [this, last] { return _sent >= last; });
    }

    // What is queued is sent for at most EVENT_DRAIN_SECONDS; then the rest is logged as unsent
    // once the event being sent has ended.
    void stop() {
        std::unique_lock lock(_mutex);
        if (!_thread.joinable()) {
            return;
        }
        _stopping = true;
        _work.notify_all();
        _space.notify_all();
        const auto limit = std::chrono::duration<double>(EVENT_DRAIN_SECONDS);
        if (!_done.wait_for(lock, limit, [this] { return _sent >= _posted; })) {
            _abandon = true;
        }
        lock.unlock();
        _thread.join();
    }

  private:
    void run() {
        platform::set_current_thread_name("EventWriter");
        net::HttpSession session;  // the writer's own connection
        while (auto event = next()) {
            Json event_id = nullptr;
            try {
                event_id = _link._send_event(*event, session);
            } catch (const std::exception& e) {
                common::service_logger()->error("[EVENT] _write_event Exception type={} error={}",
                                                event->type, e.what());
            }
            if (event->result) {
                event->result->set_value(std::move(event_id));
            }
            std::lock_guard lock(_mutex);
            ++_sent;
            _done.notify_all();
        }
    }

    // The next event to send; null once stopping with nothing left (or with the rest given up).
    std::unique_ptr<QueuedEvent> next() {
        std::unique_lock lock(_mutex);
        _work.wait(lock, [this] { return !_queue.empty() || _stopping; });
        if (_abandon && !_queue.empty()) {
            common::service_logger()->error("[EVENT] {} eventi non inviati alla chiusura", _queue.size());
            for (const auto& left : _queue) {
                if (left->result) {
                    left->result->set_value(nullptr);
                }
            }
            _sent += _queue.size();
            _queue.clear();
            _done.notify_all();
        }
        if (_queue.empty()) {
            return nullptr;
        }
        auto event = std::move(_queue.front());
        _queue.pop_front();
        _space.notify_one();
        return event;
    }

    BackendLink& _link;
    std::mutex _mutex;
    std::condition_variable _work;   // an event queued, or stopping
    std::condition_variable _space;  // room in the queue
    std::condition_variable _done;   // an event sent
    std::deque<std::unique_ptr<QueuedEvent>> _queue;
    std::uint64_t _posted = 0;
    std::uint64_t _sent = 0;
    bool _stopping = false;
    bool _abandon = false;
    std::thread _thread;
    std::thread::id _thread_id;
};

BackendLink::BackendLink(BackendLinkContext context)
    : _ctx(std::move(context)), _writer(std::make_unique<EventWriter>(*this)) {}

BackendLink::~BackendLink() {
    _writer->stop();
}

Json BackendLink::write_event(const std::string& type, const std::optional<std::string>& command_id,
                              const std::optional<Json>& payload) {
    auto event = _event_for(type, command_id, payload);
    if (!event) {
        return nullptr;
    }
    event->result = std::make_shared<std::promise<Json>>();
    auto answer = event->result->get_future();
    _writer->push(std::move(event));
    return answer.get();
}

void BackendLink::post_event(const std::string& type, const std::optional<std::string>& command_id,
                             const std::optional<Json>& payload) {
    if (auto event = _event_for(type, command_id, payload)) {
        _writer->push(std::move(event));
    }
}

void BackendLink::flush_events() {
    _writer->flush();
}

BackendLink::CommandScope::CommandScope(BackendLink& link) : _link(link) {
    std::lock_guard lock(_link._mutex);
    _link._command_token = std::exchange(_link._fetched_token, std::nullopt);
}

BackendLink::CommandScope::~CommandScope() {
    std::lock_guard lock(_link._mutex);
    _link._command_token.reset();
}

}  // namespace zerva::runner
