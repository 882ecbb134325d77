#include "bridge/bybit_verify.h"

#include <gtest/gtest.h>

#include <map>
#include <system_error>

#include "bridge_fixture.h"
#include "common/text_forms.h"
#include "net/http_session.h"
#include "support/capture_sink.h"

namespace zerva::bridge {
namespace {

using exchange::FailedRequestError;
using exchange::RequestRejectedError;
using testing::SimulatorFixture;

const std::string WALLET_GET = "GET /v5/account/wallet-balance?accountType=UNIFIED";

// The user reads these word for word in the web app: pinned here as text, not through the code.
std::string expected_message(const std::string& code) {
    static const std::map<std::string, std::string> texts = {
        {"invalid_credentials", "API non valide o secret errata"},
        {"wrong_environment", "Queste API non sembrano appartenere alla testnet"},
        {"permission_denied", "Permessi insufficienti per usare le API"},
        {"ip_restricted", "API bloccate da IP restriction"},
        {"bybit_connection_error", "Impossibile contattare Bybit, riprova tra poco"},
        {"validation_failed", "Le API non possono essere verificate su Bybit testnet"},
        {"internal_error", "Errore interno durante la verifica delle API"},
    };
    const auto it = texts.find(code);
    return it == texts.end() ? "<no text pinned for " + code + ">" : it->second;
}

TEST(VerifyMessage, EachCodeHasItsOwnText) {
    for (const char* code : {"invalid_credentials", "wrong_environment", "permission_denied", "ip_restricted",
                             "bybit_connection_error", "validation_failed", "internal_error"}) {
        EXPECT_EQ(verify_message(code), expected_message(code)) << code;
    }
    EXPECT_EQ(verify_message("something_else"), expected_message("validation_failed"));
}

struct ClassifyCase {
    const char* name;
    std::function<void()> raise;
    const char* code;
};

TEST(ClassifyBybitVerifyError, FollowsTheOrderOfTheRules) {
    const std::vector<ClassifyCase> cases = {
        {"connection refused",
         [] { throw net::ConnectionError(net::ConnectionError::Kind::refused, "refused"); },
         "bybit_connection_error"},
        {"timeout", [] { throw net::ConnectionError(net::ConnectionError::Kind::timeout, "timed out"); },
         "bybit_connection_error"},
        {"os error", [] { throw std::system_error(std::make_error_code(std::errc::connection_reset)); },
         "bybit_connection_error"},
        // Text markers come before the codes.
        {"invalid request beats 10010",
         [] { throw RequestRejectedError(WALLET_GET, "invalid request", 10010); }, "invalid_credentials"},
        {"invalid request beats 10005",
         [] { throw RequestRejectedError(WALLET_GET, "Invalid request, please check", 10005); },
         "invalid_credentials"},
        {"10003 by code", [] { throw RequestRejectedError(WALLET_GET, "", 10003); }, "invalid_credentials"},
        {"10004 by code", [] { throw RequestRejectedError(WALLET_GET, "error", 10004); },
         "invalid_credentials"},
        {"33003 by code", [] { throw RequestRejectedError(WALLET_GET, "nope", 33003); },
         "invalid_credentials"},
        {"10005 by code", [] { throw RequestRejectedError(WALLET_GET, "not allowed", 10005); },
         "permission_denied"},
        {"10010 by code", [] { throw RequestRejectedError(WALLET_GET, "blocked", 10010); }, "ip_restricted"},
        {"ip and restrict", [] { throw RequestRejectedError(WALLET_GET, "IP is restricted here", 10099); },
         "ip_restricted"},
        {"marker unmatched ip", [] { throw RequestRejectedError(WALLET_GET, "Unmatched IP, check", 10099); },
         "ip_restricted"},
        {"marker environment",
         [] { throw RequestRejectedError(WALLET_GET, "Testnet key does not match", 1); },
         "wrong_environment"},
        {"marker testnet/mainnet", [] { throw RequestRejectedError(WALLET_GET, "testnet/mainnet", 1); },
         "wrong_environment"},
        {"marker permission denied", [] { throw RequestRejectedError(WALLET_GET, "Permission denied", 1); },
         "permission_denied"},
        {"code rule permission", [] { throw RequestRejectedError(WALLET_GET, "missing permission", 1); },
         "permission_denied"},
        {"unknown rejection", [] { throw RequestRejectedError(WALLET_GET, "params error", 10001); },
         "validation_failed"},
        {"http 401", [] { throw FailedRequestError(WALLET_GET, "HTTP 401", 401); }, "invalid_credentials"},
        {"http 403", [] { throw FailedRequestError(WALLET_GET, "HTTP 403", 403); }, "ip_restricted"},
        {"http 502", [] { throw FailedRequestError(WALLET_GET, "HTTP 502", 502); }, "bybit_connection_error"},
        {"http 503", [] { throw FailedRequestError(WALLET_GET, "HTTP 503", 503); }, "bybit_connection_error"},
        {"http 500", [] { throw FailedRequestError(WALLET_GET, "HTTP 500", 500); }, "bybit_connection_error"},
        {"http 409 not json",
         [] { throw FailedRequestError(WALLET_GET, "Conflict. Could not decode JSON.", 409); },
         "bybit_connection_error"},
        {"http 400 retries",
         [] { throw FailedRequestError(WALLET_GET, "Bad Request: Retries exceeded maximum", 400); },
         "bybit_connection_error"},
        {"http 400 other", [] { throw FailedRequestError(WALLET_GET, "HTTP 400 Bad Request", 400); },
         "validation_failed"},
        {"http 404", [] { throw FailedRequestError(WALLET_GET, "HTTP 404 Not Found", 404); },
         "validation_failed"},
        // A status code on a rejection is a retCode, never an HTTP status.
        {"rejection 401", [] { throw RequestRejectedError(WALLET_GET, "x", 401); }, "validation_failed"},
        {"other failure", [] { throw std::runtime_error("signature"); }, "validation_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            ADD_FAILURE() << c.name << ": nothing raised";
        } catch (const std::exception& e) {
            const VerifyError got = _classify_bybit_verify_error(e);
            EXPECT_EQ(got.code, c.code) << c.name;
            EXPECT_EQ(got.message, expected_message(c.code)) << c.name;
        }
    }
}

TEST(ClassifyBybitVerifyFromText, MarkersInOrder) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::nullopt},
        {"all good", std::nullopt},
        {"api key invalid", "invalid_credentials"},
        {"error sign! origin_string[...]", "invalid_credentials"},
        {"wrong api key", "invalid_credentials"},
        // Earlier groups win over later ones.
        {"signature wrong on testnet", "invalid_credentials"},
        {"environment mismatch", "wrong_environment"},
        {"mainnet key incorrect", "wrong_environment"},
        {"testnet only", std::nullopt},
        {"forbidden operation", "permission_denied"},
        {"no permission and your ip", "permission_denied"},
        {"ip whitelist", "ip_restricted"},
        {"access from the usa", "ip_restricted"},
    };
    for (const auto& [text, code] : cases) {
        SCOPED_TRACE(text);
        const auto got = _classify_bybit_verify_from_text(text);
        ASSERT_EQ(got.has_value(), code.has_value()) << text;
        if (code) {
            EXPECT_EQ(got->code, *code) << text;
        }
    }
}

TEST(BybitVerifyErrorContext, JoinsMessageRequestAndOwnTextLowerCased) {
    const RequestRejectedError rejected("GET /v5/account/wallet-balance?accountType=UNIFIED", "Bad KEY",
                                        10003);
    EXPECT_EQ(
        _bybit_verify_error_context(rejected),
        "bad key get /v5/account/wallet-balance?accounttype=unified " + common::to_lower(rejected.what()));
    const FailedRequestError failed("", "HTTP 502 Bad Gateway", 502);
    EXPECT_EQ(_bybit_verify_error_context(failed), "http 502 bad gateway " + common::to_lower(failed.what()));
    const std::runtime_error other("Some Error");
    EXPECT_EQ(_bybit_verify_error_context(other), "some error");
}

class VerifyAgainstSimulator : public SimulatorFixture {};

TEST_F(VerifyAgainstSimulator, SandboxKeysAreVerifiedWithOneUnifiedCall) {
    const VerifyResult r = verify_bybit_testnet_credentials("  sandbox-key ", "sandbox-secret\n");
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.error_code.has_value());
    EXPECT_EQ(r.message, "API verificate correttamente su Bybit testnet");
    const auto calls = wallet_requests();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0]["query"].get<std::string>().find("accountType=UNIFIED"), std::string::npos);
}

TEST_F(VerifyAgainstSimulator, EmptyKeyOrSecretIsRefusedWithoutACall) {
    for (const auto& [key, secret] : std::vector<std::pair<std::string, std::string>>{
             {"", "sandbox-secret"}, {"sandbox-key", "   "}, {" \t", ""}}) {
        const VerifyResult r = verify_bybit_testnet_credentials(key, secret);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error_code, "invalid_credentials");
        EXPECT_EQ(r.message, "Inserisci API Key e API Secret.");
    }
    EXPECT_TRUE(wallet_requests().empty());
}

TEST_F(VerifyAgainstSimulator, AccountTypeRejectionIsRetriedOnceWithContract) {
    fault({{"retCode", 10001}, {"retMsg", "accountType only support UNIFIED"}});
    // The simulated account is unified and refuses CONTRACT: an older account answers it.
    fault({{"retCode", 0}, {"retMsg", "OK"}});
    const VerifyResult r = verify_bybit_testnet_credentials("sandbox-key", "sandbox-secret");
    EXPECT_TRUE(r.ok) << r.message;
    const auto calls = wallet_requests();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0]["query"].get<std::string>().find("accountType=UNIFIED"), std::string::npos);
    EXPECT_NE(calls[1]["query"].get<std::string>().find("accountType=CONTRACT"), std::string::npos);
}

TEST_F(VerifyAgainstSimulator, FailureOfTheContractRetryEndsTheAttempt) {
    fault({{"retCode", 10001}, {"retMsg", "account not exist"}}, 2);
    const VerifyResult r = verify_bybit_testnet_credentials("sandbox-key", "sandbox-secret");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_code, "validation_failed");
    EXPECT_EQ(wallet_requests().size(), 2u);
}

TEST_F(VerifyAgainstSimulator, OtherRejectionsAreClassifiedAtOnce) {
    struct Case {
        const char* name;
        Json fault;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"10001 about params", {{"retCode", 10001}, {"retMsg", "params error"}}, "validation_failed"},
        {"invalid request beats 10010",
         {{"retCode", 10010}, {"retMsg", "invalid request"}},
         "invalid_credentials"},
        {"10003", {{"retCode", 10003}, {"retMsg", "API key is wrong."}}, "invalid_credentials"},
        {"10005", {{"retCode", 10005}, {"retMsg", "not allowed"}}, "permission_denied"},
        {"10010", {{"retCode", 10010}, {"retMsg", "blocked"}}, "ip_restricted"},
        {"http 401", {{"http_status", 401}}, "invalid_credentials"},
        {"http 403", {{"http_status", 403}}, "ip_restricted"},
        {"http 502", {{"http_status", 502}}, "bybit_connection_error"},
        {"not json", {{"garbage", true}}, "bybit_connection_error"},
        {"dropped connection", {{"drop", true}}, "bybit_connection_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.admin("POST", "/sim/reset");
        fault(c.fault);
        const VerifyResult r = verify_bybit_testnet_credentials("sandbox-key", "sandbox-secret");
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error_code, c.code) << c.name;
        EXPECT_EQ(r.message, expected_message(c.code)) << c.name;
        EXPECT_EQ(wallet_requests().size(), 1u) << c.name;
    }
}

TEST_F(VerifyAgainstSimulator, WrongKeyPairsAreInvalidCredentials) {
    for (const auto& [key, secret] : std::vector<std::pair<std::string, std::string>>{
             {"someone-else", "sandbox-secret"}, {"sandbox-key", "wrong-secret"}}) {
        const VerifyResult r = verify_bybit_testnet_credentials(key, secret);
        EXPECT_FALSE(r.ok) << key;
        EXPECT_EQ(r.error_code, "invalid_credentials") << key;
        EXPECT_EQ(r.message, "API non valide o secret errata");
    }
}

TEST_F(VerifyAgainstSimulator, SlowExchangeIsAConnectionError) {
    fault({{"delay_ms", 700}});
    VerifyOptions options;
    options.timeout_seconds = 0.2;
    const VerifyResult r = verify_bybit_testnet_credentials("sandbox-key", "sandbox-secret", options);
    EXPECT_EQ(r.error_code, "bybit_connection_error");
    EXPECT_EQ(r.message, "Impossibile contattare Bybit, riprova tra poco");
}

TEST_F(VerifyAgainstSimulator, RefusedConnectionIsAConnectionError) {
    const int port = testing::unused_port();
    settings.set("BYBIT_TESTNET_BASE_URL", "http://127.0.0.1:" + std::to_string(port));
    const VerifyResult r = verify_bybit_testnet_credentials("sandbox-key", "sandbox-secret");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_code, "bybit_connection_error");
}

}  // namespace
}  // namespace zerva::bridge
