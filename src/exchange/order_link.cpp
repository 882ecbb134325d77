#include "exchange/order_link.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "common/text_forms.h"
#include "common/uuid.h"
#include "exchange/bybit_bridge.h"
#include "net/http_session.h"

namespace zerva::exchange {

namespace {

constexpr const char* PREFIX = "zr-";
// With the 3-character prefix and the dash before the number, 23 leaves 36 - 3 - 1 - 23 = 9 digits
// for the order number.
constexpr std::size_t COMMAND_CHARS = 23;

// Not owned: points at the innermost living scope of this thread, so a scope opened on one thread
// has no effect on orders placed from another.
thread_local OrderContext* current_context = nullptr;

bool allowed_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string random_hex(std::size_t n) {
    std::string out;
    while (out.size() < n) {
        for (const char c : common::uuid4()) {
            if (c != '-' && out.size() < n) {
                out += c;
            }
        }
    }
    return out;
}

// Filters first and cuts second, so dropped characters do not use up the 23: "cmd:42/buy_" gives
// "cmd42buy". The same usable command id always gives the same stem, so a second scope opened for
// it repeats the ids from 1.
std::string stem_of(const std::string& command_id) {
    std::string kept;
    for (const char c : command_id) {
        if (allowed_char(c) && kept.size() < COMMAND_CHARS) {
            kept += c;
        }
    }
    while (!kept.empty() && (kept.back() == '-' || kept.back() == '_')) {
        kept.pop_back();
    }
    // A command id with nothing usable still gets ids that cannot meet another command's.
    return kept.empty() ? "a-" + random_hex(COMMAND_CHARS - 2) : kept;
}

void log_line(spdlog::level::level_enum level, std::string_view fmt, const std::vector<Json>& args) {
    common::exchange_logger()->log(spdlog::source_loc{}, level,
                                   spdlog::string_view_t(common::format_log(fmt, args)));
}

// Missing and null fields both come out as "", because callers read them with a null default;
// strings come out without JSON quotes.
std::string text_of(const Json& value) {
    if (value.is_null()) {
        return "";
    }
    return value.is_string() ? value.get<std::string>() : common::text_str(value);
}

// Three outcomes: a row, a failure, or neither, which means the query was answered but held no
// such order. recover depends on telling the last two apart.
struct Lookup {
    std::optional<Json> row;
    std::optional<std::string> failure;
};

// Open orders first, then the history: where a filled market order ends up.
Json (BybitClient::*const QUERIES[])(const Json&) = {&BybitClient::get_open_orders,
                                                     &BybitClient::get_order_history};

// The row of one order query whose orderLinkId is ours; a refused answer or a client error is a
// failed lookup, never "not found".
Lookup look_up(BybitClient& client, Json (BybitClient::*query)(const Json&), const Json& params,
               const std::string& link_id) {
    Lookup out;
    try {
        const Json answer = (client.*query)(params);
        if (!answer.is_object() || _answer_ret_code(answer) != 0) {
            out.failure =
                "Bybit API error: " + text_of(answer.is_object() ? answer.value("retMsg", Json()) : Json()) +
                " (code: " + std::to_string(_answer_ret_code(answer)) + ")";
            return out;
        }
        const Json& result = answer.contains("result") ? answer["result"] : Json();
        const Json list = result.is_object() ? result.value("list", Json::array()) : Json::array();
        for (const Json& row : list.is_array() ? list : Json::array()) {
            // The id is compared again although the query already names it, so a row of another
            // order is not taken for ours.
            if (row.is_object() && text_of(row.value("orderLinkId", Json())) == link_id) {
                out.row = row;
                return out;
            }
        }
    } catch (const std::exception& e) {
        // Kept as text instead of rethrown, so that recover can still try the next query.
        out.failure = e.what();
    }
    return out;
}

}  // namespace

Json _answer_from_order_row(const Json& row, const std::string& link_id) {
    const std::string status = common::trim(text_of(row.value("orderStatus", Json())));
    // An absent or unreadable quantity counts as 0.
    const double executed = common::parse_double(text_of(row.value("cumExecQty", Json()))).value_or(0.0);
    Json result{{"orderId", row.value("orderId", Json())},
                {"orderLinkId", link_id},
                {"orderStatus", status},
                {"avgPrice", row.value("avgPrice", Json())},
                {"cumExecQty", row.value("cumExecQty", Json())}};
    // Found is not the same as placed: a refused order, or one cancelled before anything
    // executed, holds nothing at the exchange.
    const bool nothing_done =
        status == "Rejected" || ((status == "Cancelled" || status == "Deactivated") && !(executed > 0));
    // A cancelled order with cumExecQty "0.5" did trade and gets retCode 0; with "0" it gets -1.
    // "Rejected" gives -1 whatever the quantity.
    if (nothing_done) {
        return Json{{"retCode", -1},
                    {"retMsg", "ordine orderLinkId=" + link_id + " presso l'exchange con stato " + status +
                                   ", nulla eseguito"},
                    {"result", std::move(result)}};
    }
    return Json{{"retCode", 0}, {"retMsg", "OK"}, {"result", std::move(result)}};
}

namespace {

// The order's row as the exchange answers for it, after up to ORDER_LOOKUP_ROUNDS rounds of
// look-ups; absent when every round answered and none had it. Throws OrderOutcomeError when a
// look-up failed and the order was not found: then nobody knows.
std::optional<Json> find_order(BybitClient& client, common::Clock& clock, const Json& params,
                               const std::string& link_id, const std::string& cause) {
    const Json query{{"category", params.value("category", Json())},
                     {"symbol", params.value("symbol", Json())},
                     {"orderLinkId", link_id}};
    log_line(spdlog::level::warn,
             "[ORDER_RECOVERY] risposta persa, cerco l'ordine sull'exchange orderLinkId=%s category=%s "
             "symbol=%s err=%s",
             {link_id, query["category"], query["symbol"], cause});
    std::optional<std::string> failure;
    for (int round = 1; round <= ORDER_LOOKUP_ROUNDS; ++round) {
        if (round > 1) {
            log_line(spdlog::level::info,
                     "[ORDER_RECOVERY] ordine non ancora trovato, nuova ricerca %s/%s tra %ss orderLinkId=%s",
                     {round, ORDER_LOOKUP_ROUNDS, ORDER_LOOKUP_PAUSE_SEC, link_id});
            clock.sleep(ORDER_LOOKUP_PAUSE_SEC);
        }
        for (const auto query_fn : QUERIES) {
            const Lookup found = look_up(client, query_fn, query, link_id);
            if (found.row) {
                Json answer = _answer_from_order_row(*found.row, link_id);
                log_line(spdlog::level::info,
                         "[ORDER_RECOVERY] risposta recuperata dall'exchange orderLinkId=%s orderId=%s "
                         "status=%s avgPrice=%s",
                         {link_id, answer["result"]["orderId"], answer["result"]["orderStatus"],
                          answer["result"]["avgPrice"]});
                return answer;
            }
            if (found.failure && !failure) {
                failure = found.failure;
            }
        }
    }
    if (failure) {
        log_line(spdlog::level::err, "[ORDER_RECOVERY] ricerca fallita orderLinkId=%s err=%s",
                 {link_id, *failure});
        throw OrderOutcomeError(cause +
                                    "; esito dell'ordine sconosciuto: verificare sull'exchange l'ordine "
                                    "orderLinkId=" +
                                    link_id + " (ricerca fallita: " + *failure + ")",
                                link_id, false);
    }
    log_line(spdlog::level::warn, "[ORDER_RECOVERY] nessun ordine sull'exchange orderLinkId=%s", {link_id});
    return std::nullopt;
}

[[noreturn]] void throw_not_placed(const std::string& cause, const std::string& link_id) {
    throw OrderOutcomeError(
        cause + "; l'exchange non ha alcun ordine con orderLinkId=" + link_id + ": ordine non eseguito",
        link_id, true);
}

// A gateway status or a body that is not JSON (the client's 409): the order may be in.
bool may_have_reached(long status_code) {
    return status_code >= 500 || status_code == 409;
}

std::string refusal_text(const Json& answer) {
    return "Bybit API error: " + text_of(answer.is_object() ? answer.value("retMsg", Json()) : Json()) +
           " (code: " + std::to_string(_answer_ret_code(answer)) + ")";
}

}  // namespace

bool _is_server_side_ret_code(long long code) {
    return code == 10000 || code == 10016;
}

OrderContext::OrderContext(const std::string& command_id)
    : _outer(current_context), _stem(stem_of(command_id)) {
    // Scopes must end in reverse order of creation and on the thread that opened them, since the
    // destructor puts the saved outer pointer back.
    current_context = this;
}

OrderContext::~OrderContext() {
    current_context = _outer;
}

std::string OrderContext::next_id() {
    const std::string number = std::to_string(++_orders);
    // For order 1 the room is 36 - 3 - 1 - 1 = 31, so a stem of up to 23 stays whole; a ten-digit
    // number leaves 22 and shortens the stem, never the number.
    const std::size_t room = ORDER_LINK_ID_MAX - std::string(PREFIX).size() - 1 - number.size();
    return PREFIX + _stem.substr(0, room) + "-" + number;
}

std::string _next_order_link_id() {
    if (current_context != nullptr) {
        return current_context->next_id();
    }
    // Length 3 + 2 + 24 + 2 = 31, within the limit.
    return std::string(PREFIX) + "a-" + random_hex(24) + "-1";
}

bool _is_valid_order_link_id(const std::string& id) {
    // The empty check is needed because all_of is true for an empty range.
    return !id.empty() && id.size() <= ORDER_LINK_ID_MAX && std::all_of(id.begin(), id.end(), allowed_char);
}

OrderOutcomeError::OrderOutcomeError(const std::string& message, std::string order_link_id,
                                     bool outcome_known)
    : std::runtime_error(message), _order_link_id(std::move(order_link_id)), _outcome_known(outcome_known) {}

Json place_order_once(BybitClient& client, const Json& params, common::Clock& clock) {
    const std::string link_id = text_of(params.value("orderLinkId", Json()));
    Json answer;
    try {
        answer = client.place_order(params);
    } catch (const net::ConnectionError& e) {
        // Never connected, or no id to look for: nothing can have reached the exchange that we
        // could find, so the failure stands as it is.
        if (!e.request_sent() || link_id.empty()) {
            throw;
        }
        if (auto found = find_order(client, clock, params, link_id, e.what())) {
            return *found;
        }
        throw_not_placed(e.what(), link_id);
    } catch (const FailedRequestError& e) {
        if (link_id.empty() || !may_have_reached(e.status_code())) {
            throw;
        }
        if (auto found = find_order(client, clock, params, link_id, e.what())) {
            return *found;
        }
        throw_not_placed(e.what(), link_id);
    } catch (const RequestRejectedError& e) {
        if (link_id.empty() || !_is_server_side_ret_code(e.status_code())) {
            throw;
        }
        if (auto found = find_order(client, clock, params, link_id, e.what())) {
            return *found;
        }
        throw;
    }
    if (!link_id.empty() && _is_server_side_ret_code(_answer_ret_code(answer))) {
        if (auto found = find_order(client, clock, params, link_id, refusal_text(answer))) {
            return *found;
        }
    }
    return answer;
}

}  // namespace zerva::exchange
