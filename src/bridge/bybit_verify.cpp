#include "bridge/bybit_verify.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/logging.h"
#include "common/text_forms.h"
#include "net/http_session.h"

namespace zerva::bridge {

namespace {

constexpr const char* MSG_EMPTY_KEYS = "Inserisci API Key e API Secret.";

bool has(const std::string& text, std::string_view needle) {
    return text.find(needle) != std::string::npos;
}

template <std::size_t N>
bool has_any(const std::string& text, const std::array<std::string_view, N>& needles) {
    for (auto n : needles) {
        if (has(text, n)) {
            return true;
        }
    }
    return false;
}

VerifyError error_of(const std::string& code) {
    return {code, verify_message(code)};
}

bool is_transport_or_os_error(const std::exception& e) {
    return dynamic_cast<const net::ConnectionError*>(&e) != nullptr ||
           dynamic_cast<const std::system_error*>(&e) != nullptr;
}

// A rejection on UNIFIED that only says the account type does not fit.
bool is_account_type_rejection(const exchange::RequestRejectedError& e) {
    if (e.status_code() != 10001) {
        return false;
    }
    const std::string msg = common::to_lower(e.message());
    return has_any(msg, std::array<std::string_view, 4>{"account", "unified", "accounttype", "not exist"});
}

Json wallet_balance(exchange::BybitClient& client, const char* account_type) {
    Json params = Json::object();
    params["accountType"] = account_type;
    return client.get_wallet_balance(params);
}

// Exchange keys are printable ASCII. Anything else (a line break, NUL, DEL, a non-ASCII byte)
// would travel into a request header and into `.env`, where it could plant lines of its own.
bool is_printable_ascii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x7f;
    });
}

bool ret_code_is_zero(const Json& answer) {
    if (!answer.is_object() || !answer.contains("retCode")) {
        return false;
    }
    const Json& code = answer["retCode"];
    if (code.is_number()) {
        return code.get<double>() == 0.0;
    }
    return code.is_string() && code.get<std::string>() == "0";
}

}  // namespace

std::string verify_message(const std::string& code) {
    if (code == "invalid_credentials") {
        return "API non valide o secret errata";
    }
    if (code == "wrong_environment") {
        return "Queste API non sembrano appartenere alla testnet";
    }
    if (code == "permission_denied") {
        return "Permessi insufficienti per usare le API";
    }
    if (code == "ip_restricted") {
        return "API bloccate da IP restriction";
    }
    if (code == "bybit_connection_error") {
        return "Impossibile contattare Bybit, riprova tra poco";
    }
    if (code == "internal_error") {
        return "Errore interno durante la verifica delle API";
    }
    return "Le API non possono essere verificate su Bybit testnet";
}

std::string _bybit_verify_error_context(const std::exception& failure) {
    std::string text;
    const auto add = [&](const std::string& part) {
        if (!text.empty()) {
            text += ' ';
        }
        text += part;
    };
    if (const auto* rejected = dynamic_cast<const exchange::RequestRejectedError*>(&failure)) {
        text = rejected->message();
        if (!rejected->request().empty()) {
            add(rejected->request());
        }
        add(failure.what());
    } else if (const auto* failed = dynamic_cast<const exchange::FailedRequestError*>(&failure)) {
        text = failed->message();
        if (!failed->request().empty()) {
            add(failed->request());
        }
        add(failure.what());
    } else {
        text = failure.what();
    }
    return common::to_lower(text);
}

std::optional<VerifyError> _classify_bybit_verify_from_text(const std::string& t) {
    if (t.empty()) {
        return std::nullopt;
    }
    static constexpr std::array<std::string_view, 17> INVALID = {
        "api key invalid",     "invalid api key", "apikey is invalid", "error sign",
        "invalid request",     "unauthorized",    "signature",         "api key / secret mismatch",
        "secret mismatch",     "sign error",      "invalid signature", "authentication failed",
        "authentication fail", "not authorized",  "not authorised",    "invalid key",
        "wrong api key"};
    if (has_any(t, INVALID)) {
        return error_of("invalid_credentials");
    }
    if (has_any(t, std::array<std::string_view, 3>{"environment mismatch", "testnet/mainnet",
                                                   "mainnet/testnet"})) {
        return error_of("wrong_environment");
    }
    if ((has(t, "mainnet") || has(t, "testnet")) &&
        has_any(t, std::array<std::string_view, 6>{"mismatch", "wrong", "incorrect", "not match",
                                                   "does not match", "wrong environment"})) {
        return error_of("wrong_environment");
    }
    if (has_any(t, std::array<std::string_view, 3>{"permission denied", "no permission",
                                                   "forbidden operation"})) {
        return error_of("permission_denied");
    }
    if (has_any(t, std::array<std::string_view, 6>{"ip restriction", "ip whitelist", "unmatched ip",
                                                   "ip rate limit", "from the usa", "your ip"})) {
        return error_of("ip_restricted");
    }
    return std::nullopt;
}

VerifyError _classify_bybit_verify_error(const std::exception& failure) {
    if (is_transport_or_os_error(failure)) {
        return error_of("bybit_connection_error");
    }
    const auto* rejected = dynamic_cast<const exchange::RequestRejectedError*>(&failure);
    const auto* failed = dynamic_cast<const exchange::FailedRequestError*>(&failure);
    if (rejected == nullptr && failed == nullptr) {
        return error_of("validation_failed");
    }
    const std::string text = _bybit_verify_error_context(failure);
    if (auto by_text = _classify_bybit_verify_from_text(text)) {
        return *by_text;
    }
    if (rejected != nullptr) {
        const long long code = rejected->status_code();
        if (code == 10003 || code == 10004 || code == 33003) {
            return error_of("invalid_credentials");
        }
        if (code == 10005) {
            return error_of("permission_denied");
        }
        if (code == 10010 || (has(text, "ip") && has(text, "restrict"))) {
            return error_of("ip_restricted");
        }
        if ((has(text, "mainnet") || has(text, "testnet")) &&
            (has(text, "wrong") || has(text, "mismatch") || has(text, "incorrect"))) {
            return error_of("wrong_environment");
        }
        if (has(text, "permission") || has(text, "not authorised") || has(text, "not authorized")) {
            return error_of("permission_denied");
        }
        return error_of("validation_failed");
    }
    const long status = failed->status_code();
    const std::string msg = common::to_lower(failed->message());
    if (status == 401) {
        return error_of("invalid_credentials");
    }
    if (status == 403) {
        return error_of("ip_restricted");
    }
    if (status == 400 && (has(msg, "retries exceeded") || has(msg, "maximum"))) {
        return error_of("bybit_connection_error");
    }
    if (status == 409 || status >= 500) {
        return error_of("bybit_connection_error");
    }
    return error_of("validation_failed");
}

VerifyResult verify_bybit_testnet_credentials(const std::string& api_key, const std::string& api_secret,
                                              const VerifyOptions& options) {
    const std::string key = common::trim(api_key);
    const std::string secret = common::trim(api_secret);
    if (key.empty() || secret.empty()) {
        return {false, "invalid_credentials", MSG_EMPTY_KEYS};
    }
    if (!is_printable_ascii(key) || !is_printable_ascii(secret)) {
        return {false, "invalid_credentials", verify_message("invalid_credentials")};
    }
    const auto classified = [](const std::exception& e) -> VerifyResult {
        VerifyError err = _classify_bybit_verify_error(e);
        return {false, err.code, err.message};
    };
    // Called inside the catch blocks, so the trace is the failure being handled.
    const auto internal = []() -> VerifyResult {
        common::log_exception(common::app_logger(), "[BRIDGE] verify_bybit_testnet_credentials interno");
        return {false, "internal_error", verify_message("internal_error")};
    };
    Json answer;
    try {
        exchange::BybitClientOptions client_options;
        client_options.api_key = key;
        client_options.api_secret = secret;
        client_options.recv_window_ms = exchange::BYBIT_RECV_WINDOW_MS;
        client_options.raise_on_rejection = true;
        client_options.timeout_seconds = options.timeout_seconds;
        exchange::BybitClient client(std::move(client_options));
        try {
            answer = wallet_balance(client, "UNIFIED");
        } catch (const exchange::RequestRejectedError& e) {
            if (!is_account_type_rejection(e)) {
                throw;
            }
            answer = wallet_balance(client, "CONTRACT");
        }
    } catch (const exchange::RequestRejectedError& e) {
        return classified(e);
    } catch (const exchange::FailedRequestError& e) {
        return classified(e);
    } catch (const net::ConnectionError& e) {
        return classified(e);
    } catch (const std::system_error& e) {
        return classified(e);
    } catch (...) {
        return internal();
    }
    if (!ret_code_is_zero(answer)) {
        return {false, "validation_failed", verify_message("validation_failed")};
    }
    return {true, std::nullopt, "API verificate correttamente su Bybit testnet"};
}

}  // namespace zerva::bridge
