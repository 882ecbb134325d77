#pragma once
// Key verification against the exchange's test network, with a client of its own, and the
// classification of its failures into a code and an Italian message for the web page.

#include <exception>
#include <optional>
#include <string>

#include "exchange/bybit_client.h"

namespace zerva::bridge {

struct VerifyResult {
    bool ok = false;
    std::optional<std::string> error_code;  // absent on success
    std::string message;
};

struct VerifyError {
    std::string code;
    std::string message;
    bool operator==(const VerifyError&) const = default;
};

struct VerifyOptions {
    double timeout_seconds = exchange::BYBIT_REQUEST_TIMEOUT_SEC;
};

// The user message of an outcome code ("validation_failed"'s for an unknown code).
std::string verify_message(const std::string& code);

// Wallet balance with accountType UNIFIED (then CONTRACT for a 10001 about the account type)
// through a dedicated client in raising mode. Never throws.
VerifyResult verify_bybit_testnet_credentials(const std::string& api_key, const std::string& api_secret,
                                              const VerifyOptions& options = {});

// Lower-case text of a failure: the error's message and request (for the client's errors),
// then the failure's own text.
std::string _bybit_verify_error_context(const std::exception& failure);

// First match: transport and OS errors; text markers; rejection codes and texts; HTTP statuses;
// otherwise validation_failed.
VerifyError _classify_bybit_verify_error(const std::exception& failure);

// The text markers, tried in order on lower-case text; absent when none matches.
std::optional<VerifyError> _classify_bybit_verify_from_text(const std::string& lower_text);

}  // namespace zerva::bridge
