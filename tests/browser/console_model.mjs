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

test("a remembered pairing is checked against the sandbox; late commands are found", () => {
  assert.equal(model.pairingVerdict({ paired: true, current: true }).valid, true);
  const gone = model.pairingVerdict({ paired: false, current: false });
  assert.equal(gone.valid, false);
  assert.match(gone.text, /not valid in this sandbox/);
  const replaced = model.pairingVerdict({ paired: true, current: false });
  assert.equal(replaced.valid, false);
  assert.match(replaced.text, /paired again/);

  const at = (ms) => new Date(ms).toISOString();
  const commands = [
    { id: "a", state: "pending", created_at: at(10_000) },
    { id: "b", state: "pending", created_at: at(14_000) },
    { id: "c", state: "consumed", created_at: at(1_000) },
    { id: "d", state: "stale", created_at: at(1_000) },
  ];
  assert.deepEqual(model.lateCommands(commands, 15_000).map((c) => c.id), ["a"]);
  assert.deepEqual(model.lateCommands(commands, 14_999).map((c) => c.id), []);
});

test("exits the exchange made become close markers unless the runner reported them", () => {
  const orders = [
    { orderId: "o1", category: "linear", symbol: "BTCUSDT", side: "Buy", createType: "CreateByUser", reduceOnly: false, cumExecQty: "0.01", avgPrice: "65000", updatedTime: "1000000" },
    { orderId: "o2", category: "linear", symbol: "BTCUSDT", side: "Sell", createType: "CreateByTakeProfit", reduceOnly: true, cumExecQty: "0.01", avgPrice: "67000", updatedTime: "1130000" },
    { orderId: "o3", category: "linear", symbol: "ETHUSDT", side: "Sell", createType: "CreateByStopLoss", reduceOnly: true, cumExecQty: "0.1", avgPrice: "2900", updatedTime: "1140000" },
    { orderId: "o4", category: "linear", symbol: "SOLUSDT", side: "Sell", createType: "CreateByUser", reduceOnly: true, cumExecQty: "1", avgPrice: "150", updatedTime: "1150000" },
    { orderId: "o5", category: "linear", symbol: "SOLUSDT", side: "Sell", createType: "CreateByUser", reduceOnly: true, cumExecQty: "0", avgPrice: "", updatedTime: "1160000" },
    { orderId: "o6", category: "spot", symbol: "ETHUSDT", side: "Sell", createType: "CreateByUser", reduceOnly: false, cumExecQty: "0.1", avgPrice: "3000", updatedTime: "1170000" },
  ];
  const exits = model.exchangeExits(orders);
  assert.deepEqual(exits.map((x) => [x.order_id, x.reason, x.price]),
                   [["o2", "take_profit", 67000], ["o3", "stop_loss", 2900], ["o4", "reduce_only", 150]]);
  const at = (ms) => new Date(ms).toISOString();
  const reported = [
    // The runner's own close of SOLUSDT names its order; the bot noticed the ETHUSDT stop.
    { type: "COMMAND_EXECUTED", at: at(1_150_500), payload: { action: "CLOSE", symbol: "SOLUSDT", order_id: "o4" } },
    { type: "ORDER_CLOSE", at: at(1_149_000), payload: { symbol: "ETHUSDT", close_reason: "sl_hit" } },
  ];
  const left = model.unreportedExits(exits, reported);
  assert.deepEqual(left.map((x) => x.order_id), ["o2"]);
  const events = model.exitEvents(left);
  assert.equal(events[0].type, "EXCHANGE_CLOSE");
  const markers = model.chartMarkers(events, "BTCUSDT", null);
  assert.deepEqual(markers.map((m) => [m.kind, m.time, m.price, m.label]), [["close", 1_130_000, 67000, "take_profit"]]);
  // The exchange's close ends the levels the runner followed for the symbol.
  const commands = [{ id: "c1", payload: { take_profit: 3300, stop_loss: 2700 } }];
  const buy = { type: "COMMAND_EXECUTED", command_id: "c1", at: at(1_000_000), payload: { action: "TRADE_OPEN", symbol: "BTCUSDT", side: "LONG" } };
  assert.equal(model.chartLevels({ positions: [], events: [buy], commands, symbol: "BTCUSDT", category: "spot" }).length, 2);
  assert.equal(model.chartLevels({ positions: [], events: [buy, ...events], commands, symbol: "BTCUSDT", category: "spot" }).length, 0);
});

test("the position panel and the spot holdings", () => {
  const rows = model.positionRows([
    { symbol: "BTCUSDT", side: "Buy", size: "0.010", avgPrice: "65000.10", markPrice: "65100.00", unrealisedPnl: "0.999", takeProfit: "67000.00", stopLoss: "" },
    { symbol: "ETHUSDT", side: "Sell", size: "0", avgPrice: "0" },
  ]);
  assert.deepEqual(rows, [{ symbol: "BTCUSDT", side: "LONG", size: "0.010", entry: "65000.10", mark: "65100.00", pnl: "0.999", tp: "67000.00", sl: "—" }]);
  const orders = [
    { category: "spot", symbol: "ETHUSDT", side: "Buy", cumExecQty: "0.03" },
    { category: "spot", symbol: "ETHUSDT", side: "Sell", cumExecQty: "0.01" },
    { category: "spot", symbol: "BTCUSDT", side: "Buy", cumExecQty: "0.001" },
    { category: "spot", symbol: "BTCUSDT", side: "Sell", cumExecQty: "0.001" },
    { category: "linear", symbol: "SOLUSDT", side: "Buy", cumExecQty: "1" },
  ];
  const commands = [{ id: "c1", payload: { take_profit: 3300, stop_loss: 2700, market_type: "spot" } }];
  const events = [{ type: "COMMAND_EXECUTED", command_id: "c1", payload: { action: "TRADE_OPEN", symbol: "ETHUSDT", side: "LONG" } }];
  assert.deepEqual(model.spotHoldings(orders, events, commands), [{ symbol: "ETHUSDT", qty: 0.02, tp: 3300, sl: 2700 }]);
  assert.deepEqual(model.spotHoldings(orders, [], []), [{ symbol: "ETHUSDT", qty: 0.02, tp: "—", sl: "—" }]);
});

test("the timeline's filter, its compact acknowledgements and the quick buttons", () => {
  const all = { chatty: true, acks: true };
  for (const [type, filter, shown] of [
    ["PRICE_PING", { chatty: false, acks: true }, false], ["BOT_TICK", { chatty: false, acks: true }, false],
    ["PRICE_PING", all, true], ["ACK consumed", { chatty: true, acks: false }, false],
    ["ACK consumed · failed", { chatty: true, acks: false }, false], ["ORDER_OPEN", { chatty: false, acks: false }, true],
  ]) assert.equal(model.shownInTimeline(type, filter), shown, `${type} ${JSON.stringify(filter)}`);
  assert.deepEqual(model.ackSummary([{ status: "consumed" }, { status: "consumed" }]),
                   { type: "ACK consumed · consumed", summary: "", failed: false });
  assert.deepEqual(model.ackSummary([{ status: "consumed" }, { status: "failed", error_message: "Saldo insufficiente" }]),
                   { type: "ACK consumed · failed", summary: "Saldo insufficiente", failed: true });
  assert.equal(model.quickCommand("/trade status {symbol}", "ETHUSDT"), "/trade status ETHUSDT");
});

test("the axis speaks in ticks; levels off the scale are pinned; tags never overlap", () => {
  assert.deepEqual(chart.axisTicks(64_013.3, 65_987.1, 0.1), [64_500, 65_000, 65_500]);
  for (const p of chart.axisTicks(2.0003, 2.0419, 0.0001)) assert.ok(Math.abs(p * 1e4 - Math.round(p * 1e4)) < 1e-6, String(p));
  assert.equal(chart.formatPrice(65_000, 0.1), "65000.0");
  assert.equal(chart.formatPrice(3000.5, 0.01), "3000.50");
  assert.equal(chart.formatPrice(65_000), "65000.0", "without a tick, the old form");
  assert.equal(chart.tickDecimals(0.0001), 4);
  assert.equal(chart.tickDecimals(5), 0);
  // Two tags at the same height: the later one steps aside, inside the plot.
  assert.deepEqual(chart.placeTags([100, 105, 300], 22, 336), [100, 116, 300]);
  assert.deepEqual(chart.placeTags([336, 336], 22, 336), [336, 320]);
  // The scale fits the candles, not a far level.
  const s = chart.makeScales(900, 360, candles, []);
  assert.ok(s.lo < 99 && s.lo > 98.5 && s.hi > 101 && s.hi < 101.5, `${s.lo} ${s.hi}`);
});

test("a pairing handed over in the address's fragment", () => {
  assert.deepEqual(model.pairingFromFragment("#device=pc-vm&user=sandbox-user&token_prefix=0a1b2c"),
                   { device_id: "pc-vm", user_id: "sandbox-user", token_prefix: "0a1b2c" });
  for (const bad of ["", "#", "#device=pc-vm&user=u", "#device=pc vm&user=u&token_prefix=0a1b2c",
                     "#device=pc-vm&user=u&token_prefix=0A1B2C", "#device=pc-vm&user=u&token_prefix=0a1b2c3d"]) {
    assert.equal(model.pairingFromFragment(bad), null, bad);
  }
});
