// What the console makes of the backend's records: input checks, timeline summaries, the
// runner's liveness, and the chart's markers and levels. No DOM and no network here.

export const OFFLINE_AFTER_MS = 30_000;

// {ok, text?, payload?} or {ok: false, error}. Text commands are slash commands; a payload
// command is a non-empty JSON object, with an optional text beside it.
export function checkCommand(mode, text, payloadText) {
  text = (text || "").trim();
  if (mode !== "payload") {
    if (!text) return { ok: false, error: "Type a command first." };
    if (!text.startsWith("/")) return { ok: false, error: "Commands start with /, for example /runner ping." };
    return { ok: true, text };
  }
  const raw = (payloadText || "").trim();
  if (!raw) return { ok: false, error: "The payload is empty." };
  let payload;
  try {
    payload = JSON.parse(raw);
  } catch (e) {
    return { ok: false, error: `The payload is not valid JSON: ${e.message}` };
  }
  if (payload === null || typeof payload !== "object" || Array.isArray(payload)) {
    return { ok: false, error: "The payload must be a JSON object." };
  }
  if (!Object.keys(payload).length) return { ok: false, error: "The payload is empty." };
  // The runner reads the text first and turns to the payload's action only when the text is no
  // command: a command beside an action would run instead of it, and other text is a leftover.
  if (text && !text.startsWith("/")) {
    return { ok: false, error: "The text beside a payload must be a slash command, or empty." };
  }
  if (text && payload.action !== undefined) {
    return { ok: false, error: "A payload with an action goes without text: the runner would run the text instead." };
  }
  return text ? { ok: true, text, payload } : { ok: true, payload };
}

export function checkPairCode(code) {
  code = (code || "").trim();
  if (!/^\d{6}$/.test(code)) return { ok: false, error: "The pairing code is the 6 digits the runner shows." };
  return { ok: true, code };
}

export function checkBridgePort(text) {
  const t = String(text || "").trim();
  const n = Number(t);
  if (!/^\d{1,5}$/.test(t) || n < 1 || n > 65535) return { ok: false, error: "The bridge port is a number from 1 to 65535." };
  return { ok: true, port: n };
}

// Reads the bot form's values into a chat configuration; errors name the field.
export function buildBotConfig(v) {
  const errors = [];
  const num = (name, label, { min = 0, max = Infinity, int = false, optional = false, above = true } = {}) => {
    const t = String(v[name] ?? "").trim();
    if (!t) {
      if (!optional) errors.push(`${label} is required.`);
      return undefined;
    }
    const n = Number(t);
    const inRange = above ? n > min : n >= min;
    if (!Number.isFinite(n) || !inRange || n > max || (int && !Number.isInteger(n))) {
      errors.push(`${label} must be ${int ? "a whole number" : "a number"} ${above ? "above" : "from"} ${min}` +
                  (max < Infinity ? ` up to ${max}.` : "."));
      return undefined;
    }
    return n;
  };
  const chatId = String(v.chat_id || "").trim();
  if (!/^[A-Za-z0-9_.:-]{1,64}$/.test(chatId)) errors.push("Chat id: 1 to 64 letters, digits or _ . : -");
  const config = {
    symbol: v.symbol,
    time_frame: v.time_frame,
    market_type: v.market_type,
    risk_pct: num("risk_pct", "Risk %", { max: 100 }),
    sl: num("sl", "Stop-loss %", { max: 100 }),
    tp: num("tp", "Take-profit %", { max: 1000 }),
    leverage: num("leverage", "Leverage", { min: 1, max: 100, int: true, above: false }),
    strategy_id: v.strategy_id,
    operating_mode: String(v.operating_mode || "").trim() || "auto",
    strategy_params: {
      ema_period: num("ema_period", "EMA period", { int: true, optional: true }),
      rsi_period: num("rsi_period", "RSI period", { int: true, optional: true }),
      atr_period: num("atr_period", "ATR period", { int: true, optional: true }),
      atr_min_threshold: num("atr_min_threshold", "ATR minimum", { optional: true, above: false }),
      rsi_buy: num("rsi_buy", "RSI buy", { max: 100, optional: true, above: false }),
      rsi_sell: num("rsi_sell", "RSI sell", { max: 100, optional: true, above: false }),
    },
  };
  for (const [k, val] of Object.entries(config.strategy_params)) {
    if (val === undefined) delete config.strategy_params[k];
  }
  return errors.length ? { ok: false, errors } : { ok: true, chatId, config };
}

export function parseTime(text) {
  const t = Date.parse(text);
  return Number.isFinite(t) ? t : null;
}

// "online" while the newest heartbeat is at most 30 s old.
export function runnerState(lastHeartbeatMs, nowMs) {
  if (lastHeartbeatMs == null) return { online: false, ageMs: null };
  const ageMs = Math.max(0, nowMs - lastHeartbeatMs);
  return { online: ageMs <= OFFLINE_AFTER_MS, ageMs };
}

const SUMMARY_KEYS = ["action", "symbol", "side", "qty", "avg_price", "price", "entry_price", "exit_price",
  "tp_price", "sl_price", "stops_confirmed", "stops_detail", "close_reason", "decision", "signal", "reason", "error",
  "message", "bot_running", "chat_id", "order_id", "text"];

export function eventSummary(payload) {
  if (!payload || typeof payload !== "object") return "";
  const parts = [];
  for (const k of SUMMARY_KEYS) {
    const v = payload[k];
    if (v === undefined || v === null || v === "") continue;
    parts.push(`${k}=${typeof v === "object" ? JSON.stringify(v) : v}`);
  }
  return parts.join(" ");
}

export function typeClass(type) {
  if (/FAILED/.test(type)) return "t-failed";
  if (/^SIGNAL/.test(type)) return "t-signal";
  if (/^BOT_/.test(type)) return "t-bot";
  if (/^ORDER_/.test(type)) return "t-order";
  return "t-command";
}

const OPEN_ACTIONS = new Set(["OPEN_LONG", "OPEN_SHORT", "TRADE_OPEN", "TRADE_OPEN_LONG", "TRADE_OPEN_SHORT"]);
const CLOSE_ACTIONS = new Set(["CLOSE", "CLOSE_LONG", "CLOSE_SHORT", "TRADE_CLOSE"]);

function positiveNumber(v) {
  const n = typeof v === "string" ? Number(v) : v;
  return typeof n === "number" && Number.isFinite(n) && n > 0 ? n : null;
}

function sideKind(side) {
  return String(side || "").toUpperCase() === "SHORT" ? "short" : "long";
}

// Event times are real; candle times belong to the market's clock, which may run faster.
export function toMarketTime(wallMs, clock) {
  if (!clock || !(clock.speed > 1)) return wallMs;
  return clock.sim_ms - (clock.wall_ms - wallMs) * clock.speed;
}

// Trade markers for one symbol: bot entries and exits, and the runner's manual fills.
export function chartMarkers(events, symbol, clock) {
  const out = [];
  for (const e of events) {
    const p = e.payload || {};
    if (String(p.symbol || "").toUpperCase() !== symbol) continue;
    const at = parseTime(e.at);
    if (at == null) continue;
    const candleTs = p.candle_ts ? parseTime(p.candle_ts) : null;
    if (e.type === "ORDER_OPEN") {
      out.push({ kind: sideKind(p.side), time: candleTs ?? toMarketTime(at, clock),
                 price: positiveNumber(p.entry_price), label: `bot ${p.side || ""}`.trim() });
    } else if (e.type === "ORDER_CLOSE" || e.type === "EXCHANGE_CLOSE") {
      out.push({ kind: "close", time: toMarketTime(at, clock), price: positiveNumber(p.exit_price),
                 label: p.close_reason || "close" });
    } else if (e.type === "COMMAND_EXECUTED" && !p.message) {
      const action = String(p.action || "").toUpperCase();
      const price = positiveNumber(p.avg_price) ?? positiveNumber(p.price);
      if (OPEN_ACTIONS.has(action)) {
        out.push({ kind: sideKind(p.side), time: toMarketTime(at, clock), price, label: action });
      } else if (CLOSE_ACTIONS.has(action)) {
        out.push({ kind: "close", time: toMarketTime(at, clock), price, label: action });
      }
    }
  }
  return out;
}

function levelPair(tp, sl, source) {
  const out = [];
  const t = positiveNumber(tp);
  const s = positiveNumber(sl);
  if (t) out.push({ kind: "tp", price: t, label: "TP", source });
  if (s) out.push({ kind: "sl", price: s, label: "SL", source });
  return out;
}

// TP/SL lines of the open position: the exchange's own stops for a linear position; otherwise
// the levels the runner follows in software, from the newest bot entry or the levels of a
// manual entry command, until a close of the symbol follows.
export function chartLevels({ positions, events, commands, symbol, category }) {
  if (category === "linear") {
    const row = (positions || []).find((r) => r.symbol === symbol && positiveNumber(r.size));
    if (row) return levelPair(row.takeProfit, row.stopLoss, "exchange");
    return [];
  }
  const byId = new Map((commands || []).map((c) => [c.id, c]));
  let levels = [];
  for (const e of events) {
    const p = e.payload || {};
    if (String(p.symbol || "").toUpperCase() !== symbol) continue;
    const action = String(p.action || "").toUpperCase();
    if (e.type === "ORDER_OPEN") {
      levels = levelPair(p.tp_price, p.sl_price, "bot");
    } else if (e.type === "ORDER_CLOSE" || e.type === "EXCHANGE_CLOSE" ||
               (e.type === "COMMAND_EXECUTED" && CLOSE_ACTIONS.has(action))) {
      levels = [];
    } else if (e.type === "COMMAND_EXECUTED" && OPEN_ACTIONS.has(action)) {
      const cmd = byId.get(e.command_id);
      const cp = (cmd && cmd.payload) || {};
      levels = sideKind(p.side) === "long" ? levelPair(cp.take_profit, cp.stop_loss, "command") : [];
    }
  }
  return levels;
}

// ---- pairing, pending commands ----------------------------------------------------------------

export const PENDING_AFTER_MS = 5000;

// What the page says about the pairing it remembers, from GET /dev/pairing.
export function pairingVerdict(answer) {
  if (!answer) return { valid: true, text: "" };
  if (answer.current) return { valid: true, text: "" };
  if (answer.paired) {
    return { valid: false, text: "This pairing was replaced: the runner paired again since. Enter its new pairing code." };
  }
  return { valid: false, text: "This pairing is not valid in this sandbox (it was restarted or reset). " +
                                "Enter the pairing code the runner shows now." };
}

// "#device=D&user=U&token_prefix=P" -> the pairing it names, or null when malformed.
export function pairingFromFragment(hash) {
  const q = new URLSearchParams(String(hash || "").replace(/^#/, ""));
  const device = q.get("device") || "";
  const user = q.get("user") || "";
  const prefix = q.get("token_prefix") || "";
  if (!/^[A-Za-z0-9_.:-]{1,128}$/.test(device) || !/^[A-Za-z0-9_.:@-]{1,128}$/.test(user) ||
      !/^[0-9a-f]{6}$/.test(prefix)) return null;
  return { device_id: device, user_id: user, token_prefix: prefix };
}

// Commands of this page still waiting for the runner after a few seconds.
export function lateCommands(commands, nowMs, afterMs = PENDING_AFTER_MS) {
  return (commands || []).filter((c) => c.state === "pending" && (nowMs - (parseTime(c.created_at) ?? nowMs)) >= afterMs);
}

// ---- the exchange's own closes, positions, spot holdings --------------------------------------

const EXIT_REASONS = { CreateByTakeProfit: "take_profit", CreateByStopLoss: "stop_loss" };

// Fills that reduced a linear position, the exchange's take-profit and stop-loss among them.
// Each: {order_id, symbol, side, qty, price, time, reason, by_exchange}.
export function exchangeExits(orders) {
  const out = [];
  for (const o of orders || []) {
    if ((o.category || "linear") !== "linear") continue;
    const byExchange = o.createType in EXIT_REASONS;
    if (!byExchange && o.reduceOnly !== true) continue;
    const qty = positiveNumber(o.cumExecQty);
    if (!qty) continue;
    out.push({
      order_id: o.orderId, symbol: String(o.symbol || "").toUpperCase(), side: o.side, qty,
      price: positiveNumber(o.avgPrice), time: Number(o.updatedTime) || Number(o.createdTime) || 0,
      reason: EXIT_REASONS[o.createType] || "reduce_only", by_exchange: byExchange,
    });
  }
  return out;
}

// Exits the runner did not report itself: a close it made (a reduce-only order of its own), or
// one it noticed for a bot's position, is already in its events, by order id or as a close of
// the symbol within half a minute (a bot notices at its next tick).
const REPORTED_WITHIN_MS = 30_000;
export function unreportedExits(exits, events) {
  const ids = new Set();
  const closes = [];
  for (const e of events || []) {
    const p = e.payload || {};
    for (const k of ["order_id", "orderId"]) if (p[k]) ids.add(String(p[k]));
    const action = String(p.action || "").toUpperCase();
    if (e.type === "ORDER_CLOSE" || (e.type === "COMMAND_EXECUTED" && CLOSE_ACTIONS.has(action))) {
      closes.push({ symbol: String(p.symbol || "").toUpperCase(), at: parseTime(e.at) ?? 0 });
    }
  }
  return exits.filter((x) => !ids.has(String(x.order_id)) &&
    !closes.some((c) => c.symbol === x.symbol && Math.abs(c.at - x.time) <= REPORTED_WITHIN_MS));
}

// Timeline rows for those exits, shaped like the backend's events.
export function exitEvents(exits) {
  return exits.map((x) => ({
    seq: 0, type: "EXCHANGE_CLOSE", command_id: null, at: new Date(x.time).toISOString(),
    payload: { symbol: x.symbol, side: x.side, qty: x.qty, exit_price: x.price, close_reason: x.reason,
               order_id: x.order_id },
  }));
}

// One row per open linear position for the panel; numbers as the exchange wrote them.
export function positionRows(positions) {
  return (positions || []).filter((p) => positiveNumber(p.size)).map((p) => ({
    symbol: p.symbol, side: p.side === "Sell" ? "SHORT" : "LONG", size: p.size, entry: p.avgPrice,
    mark: p.markPrice, pnl: p.unrealisedPnl ?? "", tp: p.takeProfit || "—", sl: p.stopLoss || "—",
  }));
}

// Spot coins bought here and not sold, from the exchange's filled spot orders, each with the
// levels the runner follows for it in software.
export function spotHoldings(orders, events, commands) {
  const net = new Map();
  for (const o of orders || []) {
    if (o.category !== "spot") continue;
    const qty = positiveNumber(o.cumExecQty);
    if (!qty) continue;
    const sym = String(o.symbol || "").toUpperCase();
    net.set(sym, (net.get(sym) || 0) + (o.side === "Sell" ? -qty : qty));
  }
  const out = [];
  for (const [symbol, qty] of net) {
    if (!(qty > 1e-12)) continue;
    const levels = chartLevels({ positions: [], events, commands, symbol, category: "spot" });
    const at = (k) => (levels.find((l) => l.kind === k) || {}).price;
    out.push({ symbol, qty: Number(qty.toPrecision(12)), tp: at("tp") ?? "—", sl: at("sl") ?? "—" });
  }
  return out;
}

// ---- timeline filter --------------------------------------------------------------------------

const CHATTY = new Set(["PRICE_PING", "BOT_TICK"]);

export function shownInTimeline(type, filter) {
  if (!filter.chatty && CHATTY.has(type)) return false;
  if (!filter.acks && /^ACK /.test(type)) return false;
  return true;
}

// A command's acknowledgements as one row: "consumed", or "consumed · failed" and so on.
export function ackSummary(acks) {
  const statuses = acks.map((a) => a.status);
  const errors = acks.map((a) => a.error_message).filter(Boolean);
  return { type: `ACK ${statuses.join(" · ")}`, summary: errors.join("; "),
           failed: statuses.includes("failed") };
}

// The quick buttons act on the chart's symbol.
export function quickCommand(template, symbol) {
  return template.replaceAll("{symbol}", symbol);
}
