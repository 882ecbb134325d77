#pragma once
// The sandbox for the command benchmarks, in a forked child so that every CPU second and byte
// of memory measured in the parent is the runner's: store, backend and exchange simulator on
// port 0, each behind a DelayProxy. The parent drives it over a pair of pipes, one line per
// request and one per answer; the child never touches the runner.
//
//   pair DEVICE        -> "ok"                       register a runner and pair it
//   queue JSON         -> command id                 body of POST /dev/commands
//   wait ID            -> "WINDOW_US REQUESTS SERVER_US TO_ORDER_US TO_DONE_US"  blocks until the
//                         command's final ack
//   stats              -> JSON                       requests, connections, polls, acks per peer
//   bot-setup          -> "ok"                       a chat with an RSI bot on ETHUSDT linear, and a
//                                                    falling price path so that its first tick buys
//   bot-entry          -> "TO_ORDER_US TO_DONE_US"   blocks until the bot's ORDER_OPEN event: from
//                         the reply to the kline request that decided the entry to the order reaching
//                         the exchange and to ORDER_OPEN reaching the backend
//
// WINDOW_US runs from the arrival of the next-command call that fetched the command to the
// arrival of its final acknowledgement; REQUESTS counts the calls to every peer in between
// (the final acknowledgement included), each of which waited one delay; SERVER_US sums the
// servers' own time on those calls (the final acknowledgement's answer comes after the window).
// TO_ORDER_US and TO_DONE_US run from the next-command reply leaving the backend to the first
// order request reaching the exchange (-1 when the command sent none) and to the final
// acknowledgement reaching the backend: what a trader waits for, each request's delay included.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/json.h"
#include "delay_proxy.h"
#include "sandbox/backend/backend_server.h"
#include "sandbox/exchange/exchange_server.h"
#include "sandbox/store/store_server.h"
#include "support/sandbox_stack.h"

namespace zerva::bench {

inline const char* const PEERS[] = {"store", "backend", "exchange"};

class BenchSandbox {
  public:
    // Forks at once: call before the parent starts any thread.
    explicit BenchSandbox(std::chrono::microseconds delay) {
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        _pid = fork();
        if (_pid == 0) {
            close(to_child[1]);
            close(from_child[0]);
            _to = from_child[1];
            _from = to_child[0];
            run_child(delay);
        }
        close(to_child[0]);
        close(from_child[1]);
        _to = to_child[1];
        _from = from_child[0];
        const Json ports = Json::parse(read_line());
        store_url = "http://127.0.0.1:" + std::to_string(ports.at("store").get<int>());
        backend_url = "http://127.0.0.1:" + std::to_string(ports.at("backend").get<int>());
        exchange_url = "http://127.0.0.1:" + std::to_string(ports.at("exchange").get<int>());
    }
    ~BenchSandbox() {
        write_line("quit");
        close(_to);
        close(_from);
        waitpid(_pid, nullptr, 0);
    }
    BenchSandbox(const BenchSandbox&) = delete;
    BenchSandbox& operator=(const BenchSandbox&) = delete;

    std::string call(const std::string& line) {
        write_line(line);
        return read_line();
    }

    // The proxied addresses the runner is given.
    std::string store_url;
    std::string backend_url;
    std::string exchange_url;

  private:
    struct Child {
        std::chrono::microseconds delay;
        sandbox::StoreServer store;
        std::unique_ptr<sandbox::BackendServer> backend;
        sandbox::ExchangeSimulator exchange;
        std::unique_ptr<DelayProxy> proxies[3];
        std::string user_id;  // the paired runner's owner

        explicit Child(std::chrono::microseconds d) : delay(d) {
            store.start("127.0.0.1", 0);
            sandbox::BackendOptions options;
            options.store = store.db();
            backend = std::make_unique<sandbox::BackendServer>(options);
            backend->start("127.0.0.1", 0);
            exchange.start("127.0.0.1", 0);
            // A pinned price keeps the stops of every open valid; the wallet covers 50 opens.
            exchange.admin("POST", "/sim/price",
                           Json{{"symbol", "BTCUSDT"}, {"category", "linear"}, {"price", 65000.0}});
            exchange.admin("POST", "/sim/wallet", Json{{"coin", "USDT"}, {"amount", 1e7}});
            proxies[0] = std::make_unique<DelayProxy>(store.port(), delay);
            proxies[1] = std::make_unique<DelayProxy>(backend->port(), delay);
            proxies[2] = std::make_unique<DelayProxy>(exchange.port(), delay);
        }
        ~Child() {
            for (auto& p : proxies) {
                p.reset();
            }
            exchange.stop();
            backend->stop();
            store.stop();
        }

        std::size_t server_connections(int peer) {
            return peer == 0   ? store.connection_count()
                   : peer == 1 ? backend->connection_count()
                               : exchange.connection_count();
        }

        static bool is_ack_of(const ProxiedRequest& r, const std::string& id) {
            return r.path == "/api/runner/ack" &&
                   r.body.find("\"command_id\":\"" + id + "\"") != std::string::npos;
        }

        void bot_setup(testing::DevClient& dev) {
            Json config{{"symbol", "ETHUSDT"},
                        {"time_frame", "15m"},
                        {"market_type", "linear"},
                        {"risk_pct", 2},
                        {"leverage", 5},
                        {"sl", 2},
                        {"tp", 3},
                        {"strategy_id", "1"},
                        {"operating_mode", "auto"},
                        {"strategy_params", {{"rsi_period", 14}, {"rsi_buy", 30}, {"rsi_sell", 70}}}};
            dev.put_chat(Json{{"id", "chat-bench"}, {"user_id", user_id}, {"config_state", config}});
            std::vector<double> falling;  // closes of a strictly falling run: RSI 0, a BUY
            for (int i = 19; i >= 0; --i) {
                falling.push_back(2000.0 + 5.0 * i);
            }
            exchange.admin(
                "POST", "/sim/path",
                Json{{"symbol", "ETHUSDT"}, {"category", "linear"}, {"prices", falling}, {"interval", "15"}});
        }

        std::string bot_entry() {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (std::chrono::steady_clock::now() < deadline) {
                for (const auto& opened : proxies[1]->requests()) {
                    if (opened.path != "/api/runner/event" ||
                        opened.body.find("\"type\":\"ORDER_OPEN\"") == std::string::npos) {
                        continue;
                    }
                    const ProxiedRequest* kline = nullptr;
                    const ProxiedRequest* order = nullptr;
                    for (const auto& r : proxies[2]->requests()) {
                        if (r.arrived > opened.arrived) {
                            break;
                        }
                        if (r.path.rfind("/v5/market/kline", 0) == 0) {
                            kline = &r;
                            order = nullptr;
                        } else if (r.path == "/v5/order/create" && order == nullptr) {
                            order = &r;
                        }
                    }
                    if (kline == nullptr || order == nullptr) {
                        return "no entry";
                    }
                    const SteadyTime replied = kline->arrived + delay + kline->server_time;
                    return std::to_string(us_between(replied, reached(*order))) + " " +
                           std::to_string(us_between(replied, reached(opened)));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return "timeout";
        }

        std::string wait_for(const std::string& id) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (std::chrono::steady_clock::now() < deadline) {
                const auto backend_log = proxies[1]->requests();
                std::vector<const ProxiedRequest*> acks;
                for (const auto& r : backend_log) {
                    if (is_ack_of(r, id)) {
                        acks.push_back(&r);
                    }
                }
                if (acks.size() >= 2) {
                    return window(backend_log, *acks[0], *acks[1]);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return "timeout";
        }

        // The time a request reaches its server: the proxy holds it one delay (a request that
        // opened its connection waits one more, left out here: the runner keeps its connections).
        SteadyTime reached(const ProxiedRequest& r) const { return r.arrived + delay; }
        static long long us_between(SteadyTime from, SteadyTime to) {
            return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
        }

        std::string window(const std::vector<ProxiedRequest>& backend_log, const ProxiedRequest& first_ack,
                           const ProxiedRequest& final_ack) {
            SteadyTime start{};
            long long server_us = 0;  // the fetching call's, then every call's inside the window
            for (const auto& r : backend_log) {
                if (r.path == "/api/runner/next-command" && r.arrived <= first_ack.arrived) {
                    start = r.arrived;
                    server_us = r.server_time.count();
                }
            }
            const SteadyTime replied = start + delay + std::chrono::microseconds(server_us);
            long long to_order_us = -1;
            for (const auto& r : proxies[2]->requests()) {
                if (r.path == "/v5/order/create" && r.arrived > start && r.arrived <= final_ack.arrived) {
                    to_order_us = us_between(replied, reached(r));
                    break;
                }
            }
            const long long to_done_us = us_between(replied, reached(final_ack));
            long requests = 0;
            for (auto& p : proxies) {
                for (const auto& r : p->requests()) {
                    if (r.arrived > start && r.arrived <= final_ack.arrived) {
                        ++requests;
                        server_us += r.arrived < final_ack.arrived ? r.server_time.count() : 0;
                    }
                }
            }
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(final_ack.arrived - start);
            return std::to_string(us.count()) + " " + std::to_string(requests) + " " +
                   std::to_string(server_us) + " " + std::to_string(to_order_us) + " " +
                   std::to_string(to_done_us);
        }

        Json stats() {
            Json out = Json::object();
            for (int i = 0; i < 3; ++i) {
                const auto log = proxies[i]->requests();
                long polls = 0;
                long acks = 0;
                for (const auto& r : log) {
                    polls += r.path == "/api/runner/next-command" ? 1 : 0;
                    acks += r.path == "/api/runner/ack" ? 1 : 0;
                }
                out[PEERS[i]] = Json{{"requests", log.size()},
                                     {"proxy_accepted", proxies[i]->accepted()},
                                     {"server_connections", server_connections(i)},
                                     {"next_command", polls},
                                     {"acks", acks}};
            }
            return out;
        }
    };

    [[noreturn]] void run_child(std::chrono::microseconds delay) {
        {
            Child child(delay);
            testing::DevClient dev(child.backend->base_url());
            write_line(Json{{"store", child.proxies[0]->port()},
                            {"backend", child.proxies[1]->port()},
                            {"exchange", child.proxies[2]->port()}}
                           .dump());
            while (true) {
                const std::string line = read_line();
                const auto space = line.find(' ');
                const std::string verb = line.substr(0, space);
                const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
                try {
                    if (verb == "pair") {
                        child.user_id = dev.register_and_pair(arg, "bench-runner").user_id;
                        write_line("ok");
                    } else if (verb == "bot-setup") {
                        child.bot_setup(dev);
                        write_line("ok");
                    } else if (verb == "bot-entry") {
                        write_line(child.bot_entry());
                    } else if (verb == "queue") {
                        write_line(dev.queue(Json::parse(arg)));
                    } else if (verb == "wait") {
                        write_line(child.wait_for(arg));
                    } else if (verb == "stats") {
                        write_line(child.stats().dump());
                    } else {
                        break;
                    }
                } catch (const std::exception& e) {
                    write_line(std::string("error ") + e.what());
                }
            }
        }
        _exit(0);
    }

    void write_line(const std::string& line) {
        const std::string out = line + "\n";
        (void)!write(_to, out.data(), out.size());
    }
    std::string read_line() {
        std::string line;
        char ch;
        while (read(_from, &ch, 1) == 1 && ch != '\n') {
            line.push_back(ch);
        }
        return line;
    }

    pid_t _pid = -1;
    int _to = -1;
    int _from = -1;
};

}  // namespace zerva::bench
