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

// Empty on a bad command line; the message says why.
std::optional<Args> parse(const std::vector<std::string>& argv, std::string& error) {
    Args a;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& flag = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argv.size()) {
                error = flag + " needs a value";
                return std::nullopt;
            }
            return argv[++i];
        };
        auto port = [&](int& out) {
            const auto v = value();
            if (!v) {
                return false;
            }
            const auto n = parse_unsigned(*v, 65535);
            if (!n) {
                error = flag + ": not a port: " + *v;
                return false;
            }
            out = static_cast<int>(*n);
            return true;
        };
        auto text = [&](std::string& out) {
            const auto v = value();
            if (!v) {
                return false;
            }
            if (v->empty()) {
                error = flag + " needs a non-empty value";
                return false;
            }
            out = *v;
            return true;
        };
        bool ok = true;
        if (flag == "--backend-port") {
            ok = port(a.backend_port);
        } else if (flag == "--store-port") {
            ok = port(a.store_port);
        } else if (flag == "--exchange-port") {
            ok = port(a.exchange_port);
        } else if (flag == "--data-dir") {
            ok = text(a.data_dir);
        } else if (flag == "--seed") {
            const auto v = value();
            const auto n = v ? parse_unsigned(*v, UINT64_MAX) : std::nullopt;
            if (v && !n) {
                error = "--seed: not a whole number: " + *v;
            }
            ok = n.has_value();
            a.seed = n.value_or(a.seed);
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
            ok = text(a.anon_key);
        } else if (flag == "--api-key") {
            ok = text(a.api_key);
        } else if (flag == "--api-secret") {
            ok = text(a.api_secret);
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

void announce(const std::string& line) {
    std::cout << line << std::endl;  // endl: the reader waits for each line
}

int run(const Args& args) {
    namespace fs = std::filesystem;
    using namespace zerva::sandbox;

    // Signals go to the main thread's sigwait only: block them before any server thread exists.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_ptr<StoreServer> store;
    std::unique_ptr<BackendServer> backend;
    std::unique_ptr<ExchangeSimulator> exchange;

    if (args.store || args.backend) {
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
        // The backend writes its token rows into these tables even when no store port is served.
        store = std::make_unique<StoreServer>(so);
        if (args.store) {
            store->start(HOST, args.store_port);
        }
    }
    // The exchange starts first: the backend's console charts it and needs its address.
    if (args.exchange) {
        ExchangeOptions eo;
        eo.api_key = args.api_key;
        eo.api_secret = args.api_secret;
        eo.seed = args.seed;
        eo.fast = args.fast;
        exchange = std::make_unique<ExchangeSimulator>(eo);
        exchange->start(HOST, args.exchange_port);
    }
    if (args.backend) {
        BackendOptions bo;
        bo.store = store->db();
        bo.console_dir = ZERVA_CONSOLE_DIR;
        if (exchange) {
            bo.exchange_url = exchange->base_url();
            bo.market_speed = static_cast<double>(sim::PriceEngine::speed(args.fast));
        }
        backend = std::make_unique<BackendServer>(bo);
        backend->start(HOST, args.backend_port);
    }

    if (backend) {
        announce("backend " + backend->base_url());
    }
    if (store && args.store) {
        announce("store " + store->base_url());
    }
    if (exchange) {
        announce("exchange " + exchange->base_url());
        // Standard output carries only the fixed lines; the key pair goes to standard error,
        // and a secret chosen on the command line is not echoed back.
        const bool default_secret = args.api_secret == Args{}.api_secret;
        std::cerr << "exchange key pair: " << args.api_key << " / "
                  << (default_secret ? args.api_secret : std::string("(the --api-secret value)"))
                  << std::endl;
    }
    announce("ready");

    int received = 0;
    sigwait(&signals, &received);

    if (exchange) {
        exchange->stop();
    }
    if (backend) {
        backend->stop();
    }
    if (store) {
        store->stop();
    }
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
