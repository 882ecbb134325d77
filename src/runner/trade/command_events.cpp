#include "runner/trade/command_events.h"

#include <fmt/format.h>

#include <utility>

#include "common/logging.h"
#include "common/text_forms.h"
#include "runner/trade/trade_desk.h"
#include "runner/trade/trade_helpers.h"
#include "runner/trade/trade_texts.h"

namespace zerva::runner {

namespace trade {

Json failed_payload(const std::string& reason, const Json& keys) {
    Json payload = Json::object();
    payload["reason"] = reason;
    // The keys must be a JSON object, even an empty one, since update throws on other types.
    payload.update(keys);
    return payload;
}

ApiRefusal api_refusal_of(const Json& answer) {
    ApiRefusal refusal;
    // Each field is tested before at, which throws on a missing key. An answer with retCode 7 and
    // retMsg "no" gives "Bybit API error: no (code: 7)"; an empty one reports code -1.
    refusal.code = has_value(answer, "retCode") ? answer.at("retCode") : Json(-1);
    refusal.msg = has_value(answer, "retMsg") ? answer.at("retMsg") : Json("");
    refusal.message = "Bybit API error: " + text_of(refusal.msg) + " (code: " + text_of(refusal.code) + ")";
    return refusal;
}

OrderReport order_report_of(const Json& answer) {
    OrderReport report;
    const Json& result = field(answer, "result");
    if (result.is_object()) {
        report.result = result;
    }
    // Reads the stored map and not the raw field, so a result that is not an object is treated as
    // an empty one.
    report.order_id = order_id_of(report.result);
    report.summary = order_summary(report.result);
    return report;
}

Json executed_payload(const std::string& command_id, const std::string& device_id, const Json& keys,
                      const OrderReport& report, PriceFields prices) {
    // Both tests hold only for a key that exists, so the at calls below do not throw.
    const auto carried = [&](const char* key) {
        return prices == PriceFields::when_filled ? is_filled(field(report.result, key))
                                                  : has_value(report.result, key);
    };
    Json payload = Json::object();
    payload["command_id"] = command_id;
    payload["device_id"] = device_id.empty() ? Json() : Json(device_id);
    // Merged after the ids and before the order fields, so on an equal name the command's keys
    // replace the former and lose to the latter.
    payload.update(keys);
    if (report.order_id) {
        payload["order_id"] = *report.order_id;
    }
    if (carried("price")) {
        payload["price"] = report.result.at("price");
    }
    if (carried("avgPrice")) {
        payload["avg_price"] = report.result.at("avgPrice");
    }
    if (!report.summary.empty()) {
        payload["bybit_response_summary"] = report.summary;
    }
    return payload;
}

void log_event_written(const std::shared_ptr<spdlog::logger>& log, const char* type, const Json& event_id,
                       const std::string& command_id, const char* tag, bool only_when_written) {
    if (is_filled(event_id)) {
        if (tag != nullptr) {
            log->info("[RUNNER] {} event written ({}): event_id={}", type, tag, common::text_str(event_id));
        } else {
            log->info("[RUNNER] {} event written successfully: event_id={}", type,
                      common::text_str(event_id));
        }
    } else if (!only_when_written) {
        if (tag != nullptr) {
            log->error("[RUNNER] FAILED to write {} event ({}) for command_id={}", type, tag, command_id);
        } else {
            log->error("[RUNNER] FAILED to write {} event for command_id={}", type, command_id);
        }
    }
}

}  // namespace trade

TradeDesk::TradeDesk(TradeDeskContext context) : _ctx(std::move(context)) {}

Json TradeDesk::_write_event(const std::string& type, const std::optional<std::string>& command_id,
                             const std::optional<Json>& payload) {
    return _ctx.write_event(type, command_id, payload);
}

void TradeDesk::_post_event(const std::string& type, const std::optional<std::string>& command_id,
                            const std::optional<Json>& payload) {
    _ctx.post_event(type, command_id, payload);
}

CommandOutcome TradeDesk::_write_command_failed(const std::string& command_id, const std::string& message,
                                                const Json& keys, const char* tag) {
    const Json event_id =
        _write_event(trade::EVENT_COMMAND_FAILED, command_id, trade::failed_payload(message, keys));
    if (tag != nullptr) {
        trade::log_event_written(common::service_logger(), trade::EVENT_COMMAND_FAILED, event_id, command_id,
                                 tag);
    }
    return CommandOutcome::failure(message);
}

CommandOutcome TradeDesk::_write_command_failed_after_error(const std::string& command_id,
                                                            const std::string& message, const Json& keys) {
    auto log = common::service_logger();
    log->info("[RUNNER] Writing COMMAND_FAILED event for command_id={} reason={}", command_id, message);
    const Json event_id =
        _write_event(trade::EVENT_COMMAND_FAILED, command_id, trade::failed_payload(message, keys));
    trade::log_event_written(log, trade::EVENT_COMMAND_FAILED, event_id, command_id);
    return CommandOutcome::failure(message);
}

namespace trade {

void add_stops_fields(Json& payload, const std::optional<bool>& confirmed,
                      const std::optional<std::string>& detail, const std::optional<double>& sl,
                      const std::optional<double>& tp) {
    payload["stops_confirmed"] = confirmed ? Json(*confirmed) : Json();
    if (detail) {
        payload["stops_detail"] = *detail;
    }
    if (sl) {
        payload["sl_price"] = *sl;
    }
    if (tp) {
        payload["tp_price"] = *tp;
    }
}

}  // namespace trade

void TradeDesk::_write_command_executed(const std::string& command_id, const Json& payload) {
    auto log = common::service_logger();
    log->info("[RUNNER] Writing COMMAND_EXECUTED event for command_id={}", command_id);
    const Json event_id = _write_event(trade::EVENT_COMMAND_EXECUTED, command_id, payload);
    trade::log_event_written(log, trade::EVENT_COMMAND_EXECUTED, event_id, command_id);
}

}  // namespace zerva::runner
