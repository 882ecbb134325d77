// zerva-sandbox: the offline backend, data store and exchange simulator on loopback.

#include <pthread.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/console_line.h"
#include "sandbox/backend/backend_server.h"
#include "sandbox/exchange/exchange_server.h"
#include "sandbox/exchange/price_engine.h"
#include "sandbox/store/store_server.h"

#ifndef ZERVA_CONSOLE_DIR
#define ZERVA_CONSOLE_DIR ""
#endif

namespace {

constexpr const char* HOST = "127.0.0.1";

constexpr const char* USAGE =
    "usage: zerva-sandbox [--backend-port 8000] [--store-port 54321] [--exchange-port 9090]\n"
    "                     [--data-dir DIR] [--seed N] [--reset] [--fast]\n"
    "                     [--no-backend] [--no-store] [--no-exchange]\n"
    "                     [--anon-key K] [--api-key K] [--api-secret S]\n";

struct Args {
    int backend_port = 8000;
    int store_port = 54321;
    int exchange_port = 9090;
    std::string data_dir = "sandbox-data";
    std::uint64_t seed = 1;
    bool reset = false;
    bool fast = false;
    bool backend = true;
    bool store = true;
    bool exchange = true;
    std::string anon_key = "sandbox-anon-key";
    std::string api_key = "sandbox-key";
    std::string api_secret = "sandbox-secret";
};

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
    if (s.empty() || s.size() > 20) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (v > (max - digit) / 10) {
            return std::nullopt;
        }
        v = v * 10 + digit;
    }
    return v;
}

// Reads the values of a command line's flags; each read that fails says why in `error`.
struct FlagReader {
    const std::vector<std::string>& argv;
    std::size_t& i;
    std::string& error;

    const std::string& flag() const { return argv[i]; }

    std::optional<std::string> value() {
        if (i + 1 >= argv.size()) {
            error = flag() + " needs a value";
            return std::nullopt;
        }
        return argv[++i];
    }

    bool port(int& out) {
        const std::string name = flag();
        const auto v = value();
        if (!v) {
            return false;
        }
        const auto n = parse_unsigned(*v, 65535);
        if (!n) {
            error = name + ": not a port: " + *v;
            return false;
        }
        out = static_cast<int>(*n);
        return true;
    }

    bool text(std::string& out) {
        const std::string name = flag();
        const auto v = value();
        if (!v) {
            return false;
        }
        if (v->empty()) {
            error = name + " needs a non-empty value";
            return false;
        }
        out = *v;
        return true;
    }

    bool seed(std::uint64_t& out) {
        const auto v = value();
        const auto n = v ? parse_unsigned(*v, UINT64_MAX) : std::nullopt;
        if (v && !n) {
            error = "--seed: not a whole number: " + *v;
        }
        out = n.value_or(out);
        return n.has_value();
    }
};

// Empty on a bad command line; the message says why.
std::optional<Args> parse(const std::vector<std::string>& argv, std::string& error) {
    Args a;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        FlagReader read{argv, i, error};
        const std::string& flag = argv[i];
        bool ok = true;
        if (flag == "--backend-port") {
            ok = read.port(a.backend_port);
        } else if (flag == "--store-port") {
            ok = read.port(a.store_port);
        } else if (flag == "--exchange-port") {
            ok = read.port(a.exchange_port);
        } else if (flag == "--data-dir") {
            ok = read.text(a.data_dir);
        } else if (flag == "--seed") {
            ok = read.seed(a.seed);
        } else if (flag == "--reset") {
            a.reset = true;
        } else if (flag == "--fast") {
            a.fast = true;
        } else if (flag == "--no-backend") {
            a.backend = false;
        } else if (flag == "--no-store") {
            a.store = false;
        } else if (flag == "--no-exchange") {
            a.exchange = false;
        } else if (flag == "--anon-key") {
            ok = read.text(a.anon_key);
        } else if (flag == "--api-key") {
            ok = read.text(a.api_key);
        } else if (flag == "--api-secret") {
            ok = read.text(a.api_secret);
        } else {
            error = "unknown argument: " + flag;
            ok = false;
        }
        if (!ok) {
            return std::nullopt;
        }
    }
    return a;
}

// Signals go to the main thread's sigwait only: block them before any server thread exists.
sigset_t block_stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// On any way out the members go in reverse: the backend before the store it writes into.
struct Servers {
    std::unique_ptr<zerva::sandbox::StoreServer> store;
    std::unique_ptr<zerva::sandbox::BackendServer> backend;
    std::unique_ptr<zerva::sandbox::ExchangeSimulator> exchange;
};

// The backend writes its token rows into the store's tables even when no store port is served,
// so the store is opened whenever either runs.
std::unique_ptr<zerva::sandbox::StoreServer> open_store(const Args& args) {
    namespace fs = std::filesystem;
    using namespace zerva::sandbox;
    const fs::path dir(args.data_dir);
    fs::create_directories(dir);
    const fs::path db = dir / "store.sqlite3";
    if (args.reset) {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            fs::remove(db.string() + suffix);
        }
    }
    StoreOptions so;
    so.anon_key = args.anon_key;
    so.db_path = db.string();
    auto store = std::make_unique<StoreServer>(so);
    if (args.store) {
        store->start(HOST, args.store_port);
    }
    return store;
}

std::unique_ptr<zerva::sandbox::ExchangeSimulator> start_exchange(const Args& args) {
    using namespace zerva::sandbox;
    ExchangeOptions eo;
    eo.api_key = args.api_key;
    eo.api_secret = args.api_secret;
    eo.seed = args.seed;
    eo.fast = args.fast;
    auto exchange = std::make_unique<ExchangeSimulator>(eo);
    exchange->start(HOST, args.exchange_port);
    return exchange;
}

std::unique_ptr<zerva::sandbox::BackendServer> start_backend(const Args& args, const Servers& servers) {
    using namespace zerva::sandbox;
    BackendOptions bo;
    bo.store = servers.store->db();
    bo.console_dir = ZERVA_CONSOLE_DIR;
    if (servers.exchange) {
        bo.exchange_url = servers.exchange->base_url();
        bo.market_speed = static_cast<double>(sim::PriceEngine::speed(args.fast));
    }
    auto backend = std::make_unique<BackendServer>(bo);
    backend->start(HOST, args.backend_port);
    return backend;
}

void announce_servers(const Args& args, const Servers& servers) {
    if (servers.backend) {
        zerva::common::console_line("backend " + servers.backend->base_url());
    }
    if (servers.store && args.store) {
        zerva::common::console_line("store " + servers.store->base_url());
    }
    if (servers.exchange) {
        zerva::common::console_line("exchange " + servers.exchange->base_url());
        // Standard output carries only the fixed lines; the key pair goes to standard error,
        // and a secret chosen on the command line is not echoed back.
        const bool default_secret = args.api_secret == Args{}.api_secret;
        std::cerr << "exchange key pair: " << args.api_key << " / "
                  << (default_secret ? args.api_secret : std::string("(the --api-secret value)"))
                  << std::endl;
    }
    zerva::common::console_line("ready");
}

void stop_servers(Servers& servers) {
    if (servers.exchange) {
        servers.exchange->stop();
    }
    if (servers.backend) {
        servers.backend->stop();
    }
    if (servers.store) {
        servers.store->stop();
    }
}

int run(const Args& args) {
    sigset_t signals = block_stop_signals();
    Servers servers;
    if (args.store || args.backend) {
        servers.store = open_store(args);
    }
    // The exchange starts first: the backend's console charts it and needs its address.
    if (args.exchange) {
        servers.exchange = start_exchange(args);
    }
    if (args.backend) {
        servers.backend = start_backend(args, servers);
    }
    announce_servers(args, servers);
    int received = 0;
    sigwait(&signals, &received);
    stop_servers(servers);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args_text(argv + 1, argv + argc);
    for (const auto& a : args_text) {
        if (a == "--help" || a == "-h") {
            std::cout << USAGE;
            return 0;
        }
    }
    std::string error;
    const auto args = parse(args_text, error);
    if (!args) {
        std::cerr << "zerva-sandbox: " << error << "\n" << USAGE;
        return 2;
    }
    try {
        return run(*args);
    } catch (const std::exception& e) {
        std::cerr << "zerva-sandbox: " << e.what() << "\n";
        return 1;
    }
}
