#pragma once
// The fixed texts the trade commands share: the events they write, the messages their refusals
// carry and the case tags of the written / not-written lines. Backend and dashboard read these
// as they stand: change none of them.

namespace zerva::runner::trade {

// Events.
inline constexpr const char* EVENT_COMMAND_FAILED = "COMMAND_FAILED";
inline constexpr const char* EVENT_COMMAND_EXECUTED = "COMMAND_EXECUTED";
inline constexpr const char* EVENT_SIGNAL_EVAL = "SIGNAL_EVAL";
inline constexpr const char* EVENT_ORDER_INTENT = "ORDER_INTENT";
inline constexpr const char* EVENT_ORDER_SKIPPED = "ORDER_SKIPPED";
inline constexpr const char* EVENT_ORDER_OPEN_FAILED = "ORDER_OPEN_FAILED";
inline constexpr const char* EVENT_ORDER_RESULT = "ORDER_RESULT";
inline constexpr const char* EVENT_ORDER_CLOSE = "ORDER_CLOSE";

// Messages (COMMAND_FAILED reasons, the outcome's error, COMMAND_EXECUTED messages).
inline constexpr const char* MSG_BRIDGE_UNAVAILABLE = "bybit_bridge non disponibile";
inline constexpr const char* MSG_MISSING_API_KEYS = "BYBIT_API_KEY e/o BYBIT_API_SECRET mancanti";
inline constexpr const char* MSG_INVALID_ANSWER = "Risposta Bybit non valida o vuota";
inline constexpr const char* MSG_ORDER_ERROR_PREFIX = "Errore esecuzione ordine Bybit: ";  // + the error
inline constexpr const char* MSG_NO_POSITION_TO_CLOSE = "Nessuna posizione aperta da chiudere";
inline constexpr const char* MSG_SPOT_NO_BASE_TO_SELL = "Spot: nessun saldo base da vendere";

// Log lines.
inline constexpr const char* LOG_LEVERAGE_ALREADY_SET = "Leverage già impostata, continuo";

// Case tags of the written / not-written lines.
inline constexpr const char* TAG_BYBIT_UNAVAILABLE = "bybit unavailable";
inline constexpr const char* TAG_MISSING_API_KEYS = "missing API keys";

}  // namespace zerva::runner::trade
