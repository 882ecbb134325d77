#pragma once
// The events a trade command ends with, built one way for the open, close and account commands:
// COMMAND_FAILED (the reason first, then the command's keys) and COMMAND_EXECUTED of an order
// that went through, plus the written / not-written log lines that follow each write.

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>

#include "common/json.h"

namespace zerva::runner::trade {

// COMMAND_FAILED's payload: `reason` first, then `keys` (a reason among them wins).
Json failed_payload(const std::string& reason, const Json& keys);

// An exchange refusal as the commands report it: "Bybit API error: <retMsg> (code: <retCode>)".
struct ApiRefusal {
    Json code;  // retCode; -1 when the answer has none
    Json msg;   // retMsg; empty text when the answer has none
    std::string message;
};
ApiRefusal api_refusal_of(const Json& answer);

// Which of the answer's price fields COMMAND_EXECUTED carries: the open command skips empty
// text, the close command takes any value that is not null.
enum class PriceFields { when_filled, when_present };

// What the exchange answered to an order that went through.
struct OrderReport {
    Json result = Json::object();  // the answer's result map (empty when it had none)
    std::optional<std::string> order_id;
    Json summary = Json::object();  // trade::order_summary of the result
};
// The answer's result map, its order id and its summary.
OrderReport order_report_of(const Json& answer);

// COMMAND_EXECUTED's payload: command and device ids (null when the device has none), then
// `keys`, then the order id, price, average price and summary where the report has them.
Json executed_payload(const std::string& command_id, const std::string& device_id, const Json& keys,
                      const OrderReport& report, PriceFields prices);

// What became of an entry's exchange stops, added to its result event: `stops_confirmed` (true
// when the exchange holds every level asked for, false when one is missing, null when no
// exchange stop applies), then `stops_detail`, `sl_price` and `tp_price` where there is one.
void add_stops_fields(Json& payload, const std::optional<bool>& confirmed,
                      const std::optional<std::string>& detail, const std::optional<double>& sl,
                      const std::optional<double>& tp);

// The lines after an event write: "<TYPE> event written (<tag>): event_id=..." or "FAILED to
// write <TYPE> event (<tag>) for command_id=..."; without a tag "written successfully". With
// `only_when_written` nothing is logged for an event that was not written.
void log_event_written(const std::shared_ptr<spdlog::logger>& log, const char* type, const Json& event_id,
                       const std::string& command_id, const char* tag = nullptr,
                       bool only_when_written = false);

}  // namespace zerva::runner::trade
