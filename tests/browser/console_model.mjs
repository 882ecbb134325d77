// The console's own logic without a browser: input checks, liveness, where trades land on the
// chart (also under a compressed market clock) and which TP/SL lines it draws.
// Usage: node console_model.mjs <sandbox/web folder>

import { readFileSync } from "node:fs";
import { join } from "node:path";
import test from "node:test";
import assert from "node:assert/strict";

// The files are browser modules without a package.json around them: import their text as is.
const web = process.argv[2];
const load = (name) =>
  import(`data:text/javascript;base64,${readFileSync(join(web, name)).toString("base64")}`);
const model = await load("model.js");
const chart = await load("chart.js");

test("commands: text needs a slash, a payload a non-empty object", () => {
  const cases = [
    ["text", "", "", /Type a command first/],
    ["text", "   ", "", /Type a command first/],
    ["text", "runner ping", "", /start with \//],
    ["payload", "", "", /payload is empty/],
    ["payload", "", "{\"action\": ", /not valid JSON/],
    ["payload", "", "[1]", /must be a JSON object/],
    ["payload", "", "null", /must be a JSON object/],
    ["payload", "", "\"TEST\"", /must be a JSON object/],
    ["payload", "", "{}", /payload is empty/],
    ["payload", "trade status", "{\"action\": \"TEST\"}", /beside a payload/],
    ["payload", "/runner ping", "{\"action\": \"TRADE_OPEN\"}", /run the text instead/],
  ];
  for (const [mode, text, payload, error] of cases) {
    const r = model.checkCommand(mode, text, payload);
    assert.equal(r.ok, false, `${mode} ${text} ${payload}`);
    assert.match(r.error, error);
  }
  assert.deepEqual(model.checkCommand("text", "  /runner ping ", ""), { ok: true, text: "/runner ping" });
  assert.deepEqual(model.checkCommand("payload", "", " {\"action\": \"TEST\"} "), { ok: true, payload: { action: "TEST" } });
  assert.deepEqual(model.checkCommand("payload", "/bot start", "{\"chat_id\": \"c1\"}"),
                   { ok: true, text: "/bot start", payload: { chat_id: "c1" } });
});

test("pairing codes and bridge ports", () => {
  for (const bad of ["", "12345", "1234567", "12a456", " 12 345"]) assert.equal(model.checkPairCode(bad).ok, false, bad);
  assert.deepEqual(model.checkPairCode(" 482913 "), { ok: true, code: "482913" });
  for (const bad of ["", "0", "65536", "80a", "-1", "1.5", "123456"]) assert.equal(model.checkBridgePort(bad).ok, false, bad);
  assert.deepEqual(model.checkBridgePort("8787"), { ok: true, port: 8787 });
});

test("the bot form becomes a chat configuration, or names what is wrong", () => {
  const form = {
    chat_id: "c-1", symbol: "ETHUSDT", time_frame: "5", market_type: "spot", risk_pct: "2", sl: "1", tp: "2.5",
    leverage: "3", strategy_id: "2", operating_mode: "", ema_period: "20", rsi_period: "14", atr_period: "",
    atr_min_threshold: "0", rsi_buy: "25", rsi_sell: "75",
  };
  const ok = model.buildBotConfig(form);
  assert.equal(ok.ok, true);
  assert.equal(ok.chatId, "c-1");
  assert.deepEqual(ok.config, {
    symbol: "ETHUSDT", time_frame: "5", market_type: "spot", risk_pct: 2, sl: 1, tp: 2.5, leverage: 3,
    strategy_id: "2", operating_mode: "auto",
    strategy_params: { ema_period: 20, rsi_period: 14, atr_min_threshold: 0, rsi_buy: 25, rsi_sell: 75 },
  });
  const bad = model.buildBotConfig({ ...form, chat_id: "a b", risk_pct: "0", leverage: "2.5", rsi_period: "-3", sl: "" });
  assert.equal(bad.ok, false);
  const text = bad.errors.join("\n");
  for (const field of ["Chat id", "Risk %", "Leverage", "RSI period", "Stop-loss %"]) assert.match(text, new RegExp(field));
});

test("the runner is online up to 30 s after its last heartbeat", () => {
  assert.deepEqual(model.runnerState(null, 1000), { online: false, ageMs: null });
  assert.equal(model.runnerState(0, 30_000).online, true);
  assert.equal(model.runnerState(0, 30_001).online, false);
  assert.equal(model.runnerState(5000, 1000).online, true, "a heartbeat stamped a little ahead is not offline");
});

const candles = [0, 1, 2, 3].map((i) => [1_000_000 + i * 60_000, 100, 101, 99, 100 + i]);

test("trades are marked on the candle of their time", () => {
  const at = (ms) => new Date(ms).toISOString();
  const events = [
    { type: "COMMAND_EXECUTED", at: at(1_065_000), payload: { action: "OPEN_LONG", symbol: "BTCUSDT", side: "LONG", avg_price: "101.5" } },
    { type: "COMMAND_EXECUTED", at: at(1_070_000), payload: { action: "CLOSE", symbol: "BTCUSDT", message: "Nessuna posizione aperta da chiudere" } },
    { type: "COMMAND_EXECUTED", at: at(1_070_000), payload: { action: "RUNNER_PING" } },
    { type: "ORDER_OPEN", at: at(1_500_000), payload: { symbol: "BTCUSDT", side: "SHORT", entry_price: 102, candle_ts: at(1_120_000) } },
    { type: "ORDER_CLOSE", at: at(1_190_000), payload: { symbol: "btcusdt", exit_price: 99.5, close_reason: "take_profit" } },
    { type: "ORDER_OPEN", at: at(1_100_000), payload: { symbol: "ETHUSDT", side: "LONG", entry_price: 3000 } },
  ];
  const markers = model.chartMarkers(events, "BTCUSDT", null);
  assert.deepEqual(markers.map((m) => [m.kind, m.time, m.price]), [
    ["long", 1_065_000, 101.5],
    ["short", 1_120_000, 102],  // a bot entry sits on its own candle, whenever it was reported
    ["close", 1_190_000, 99.5],
  ]);
  assert.deepEqual(markers.map((m) => chart.candleIndexAt(candles, m.time)), [1, 2, 3]);
  assert.equal(chart.candleIndexAt(candles, 999_999), -1);
  assert.equal(chart.candleIndexAt(candles, 9_999_999), 3, "later than the newest: the forming candle");

  // Sixty market seconds per real second: 2 real seconds before the market's now are 2 minutes.
  const clock = { speed: 60, wall_ms: 5_000_000, sim_ms: 1_200_000 };
  const fast = model.chartMarkers([{ type: "COMMAND_EXECUTED", at: at(4_998_000), payload: events[0].payload }],
                                  "BTCUSDT", clock);
  assert.equal(fast[0].time, 1_080_000);
  assert.equal(model.toMarketTime(4_998_000, { speed: 1, wall_ms: 5_000_000, sim_ms: 1 }), 4_998_000);
});

test("TP/SL lines: the exchange's stops, else the levels the runner follows", () => {
  const positions = [
    { symbol: "BTCUSDT", size: "0.006", takeProfit: "67000.00", stopLoss: "63000.00" },
    { symbol: "ETHUSDT", size: "0", takeProfit: "", stopLoss: "" },
  ];
  const linear = model.chartLevels({ positions, events: [], commands: [], symbol: "BTCUSDT", category: "linear" });
  assert.deepEqual(linear.map((l) => [l.kind, l.price]), [["tp", 67000], ["sl", 63000]]);
  assert.deepEqual(model.chartLevels({ positions, events: [], commands: [], symbol: "ETHUSDT", category: "linear" }), []);

  const commands = [{ id: "c1", payload: { action: "TRADE_OPEN", take_profit: 3300, stop_loss: 2700, market_type: "spot" } }];
  const buy = { type: "COMMAND_EXECUTED", command_id: "c1", payload: { action: "TRADE_OPEN", symbol: "ETHUSDT", side: "LONG" } };
  const spot = (events) => model.chartLevels({ positions: [], events, commands, symbol: "ETHUSDT", category: "spot" })
    .map((l) => [l.kind, l.price, l.source]);
  assert.deepEqual(spot([buy]), [["tp", 3300, "command"], ["sl", 2700, "command"]]);
  const close = { type: "ORDER_CLOSE", payload: { symbol: "ETHUSDT", exit_price: 3300 } };
  assert.deepEqual(spot([buy, close]), [], "a close of the symbol ends its lines");
  const botOpen = { type: "ORDER_OPEN", payload: { symbol: "ETHUSDT", side: "LONG", tp_price: 3060, sl_price: 2970 } };
  assert.deepEqual(spot([buy, close, botOpen]), [["tp", 3060, "bot"], ["sl", 2970, "bot"]]);
});

test("an entry's summary says whether the exchange holds its stops", () => {
  const held = model.eventSummary({ symbol: "ETHUSDT", side: "LONG", tp_price: 3200, stops_confirmed: true });
  assert.match(held, /tp_price=3200 stops_confirmed=true/);
  const missing = model.eventSummary({ symbol: "ETHUSDT", stops_confirmed: false,
                                       stops_detail: "set_tpsl_failed retCode=10001" });
  assert.match(missing, /stops_confirmed=false stops_detail=set_tpsl_failed retCode=10001/);
  assert.doesNotMatch(model.eventSummary({ symbol: "ETHUSDT", stops_confirmed: null }), /stops_confirmed/);
});
