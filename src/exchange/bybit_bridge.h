#pragma once
// The exchange adapter: the one owner of the exchange client.

namespace zerva::exchange {

// Drops the shared client so the next call builds one with the current keys.
void reset_http_session();

}  // namespace zerva::exchange
