#pragma once
// The data store's REST dialect (/rest/v1/{table}) over StoreDb, on loopback.

#include <cstddef>
#include <memory>
#include <string>

#include "sandbox/store/store_db.h"

namespace zerva::sandbox {

struct StoreOptions {
    std::string anon_key = "sandbox-anon-key";
    std::string db_path;  // SQLite file; empty keeps the data in memory
};

class StoreServer {
  public:
    explicit StoreServer(StoreOptions options = {});
    ~StoreServer();
    StoreServer(const StoreServer&) = delete;
    StoreServer& operator=(const StoreServer&) = delete;

    int start(const std::string& host = "127.0.0.1", int port = 0);  // returns the bound port
    void stop();
    int port() const;
    std::string base_url() const;          // "http://127.0.0.1:PORT"
    std::size_t connection_count() const;  // distinct client (addr, port) pairs seen

    // The tables behind the server, shared with the backend that writes token rows.
    std::shared_ptr<StoreDb> db() const { return _db; }

    class Impl;

  private:
    StoreOptions _options;
    std::shared_ptr<StoreDb> _db;
    std::unique_ptr<Impl> _impl;
};

}  // namespace zerva::sandbox
