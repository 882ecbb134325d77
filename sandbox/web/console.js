// The sandbox console: pairs with a runner, queues its commands, shows what it reports and
// charts its trades. It talks to the backend it was served from, and to the local bridge for
// the exchange keys only.

import { drawChart } from "./chart.js";
import {
  buildBotConfig, chartLevels, chartMarkers, checkBridgePort, checkCommand, checkPairCode,
  eventSummary, parseTime, runnerState, typeClass,
} from "./model.js";

const POLL_MS = 1000;
const CHART_MS = 2000;
const HISTORY_MAX = 50;
const TIMELINE_MAX = 1000;
const $ = (id) => document.getElementById(id);

const state = {
  device: null,  // {device_id, user_id, token_prefix}
  events: [],
  commands: [],
  positions: [],
  seq: { events: 0, acks: 0, heartbeats: 0 },
  lastHeartbeat: null,
  clock: null,
  market: null,
  drawn: null,
  history: [],
  historyAt: -1,
};

// ---- storage: the device and the command history survive a reload, never a secret ----------

function load(key, fallback) {
  try {
    const v = JSON.parse(localStorage.getItem(key));
    return v ?? fallback;
  } catch {
    return fallback;
  }
}
function save(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // A private window may refuse storage; the console works without it.
  }
}

// ---- backend calls --------------------------------------------------------------------------

async function api(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  let data = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  if (!res.ok) {
    const reason = data && (data.error || data.detail) ? data.error || data.detail : `HTTP ${res.status}`;
    throw new Error(reason);
  }
  return data;
}

function say(id, text, ok) {
  const el = $(id);
  el.textContent = text;
  el.className = `message ${ok ? "ok" : "error"}`;
}

function backendError(err) {
  const el = $("backend-error");
  el.hidden = !err;
  el.textContent = err ? `backend: ${err}` : "";
}

// ---- pairing --------------------------------------------------------------------------------

function showDevice() {
  const d = state.device;
  $("pair-info").hidden = !d;
  if (!d) return;
  $("pair-device").textContent = d.device_id;
  $("pair-user").textContent = d.user_id;
  $("pair-token").textContent = d.token_prefix ? `${d.token_prefix}…` : "(not shown)";
}

function resetDeviceView() {
  state.events = [];
  state.commands = [];
  state.seq = { events: 0, acks: 0, heartbeats: 0 };
  state.lastHeartbeat = null;
  $("timeline").replaceChildren();
}

async function onPair(ev) {
  ev.preventDefault();
  const checked = checkPairCode($("pair-code").value);
  if (!checked.ok) return say("pair-message", checked.error, false);
  try {
    const r = await api("POST", "/dev/pair", { code: checked.code });
    // Only the token's first characters are ever kept or shown.
    state.device = { device_id: r.device_id, user_id: r.user_id, token_prefix: String(r.token || "").slice(0, 6) };
    save("zerva.device", state.device);
    resetDeviceView();
    showDevice();
    $("pair-code").value = "";
    say("pair-message", "Paired.", true);
    poll();
  } catch (e) {
    say("pair-message", e.message === "unknown_code" ? "No runner registered this code." : `Pairing failed: ${e.message}`, false);
  }
}

function onUnpair() {
  state.device = null;
  save("zerva.device", null);
  resetDeviceView();
  showDevice();
  say("pair-message", "Forgotten on this page; the runner stays paired.", true);
}

// ---- commands -------------------------------------------------------------------------------

async function queue(body, messageId) {
  if (!state.device) {
    say(messageId, "Pair a runner first.", false);
    return null;
  }
  try {
    const r = await api("POST", "/dev/commands", { device_id: state.device.device_id, ...body });
    return r.id;
  } catch (e) {
    say(messageId, `Not queued: ${e.message}`, false);
    return null;
  }
}

function remember(text) {
  if (!text) return;
  state.history = [text, ...state.history.filter((h) => h !== text)].slice(0, HISTORY_MAX);
  state.historyAt = -1;
  save("zerva.history", state.history);
}

async function sendCommand(mode, text, payloadText) {
  const checked = checkCommand(mode, text, payloadText);
  if (!checked.ok) return say("command-message", checked.error, false);
  const body = {};
  if (checked.text) body.text = checked.text;
  if (checked.payload) body.payload = checked.payload;
  const id = await queue(body, "command-message");
  if (!id) return;
  remember(checked.text);
  const what = checked.text || `payload ${checked.payload.action || ""}`.trim();
  say("command-message", `Queued ${what} (${id.slice(0, 8)}).`, true);
  if (mode !== "payload") $("command-text").value = "";
}

function onCommandKey(ev) {
  if (ev.key !== "ArrowUp" && ev.key !== "ArrowDown") return;
  ev.preventDefault();
  const step = ev.key === "ArrowUp" ? 1 : -1;
  state.historyAt = Math.max(-1, Math.min(state.history.length - 1, state.historyAt + step));
  ev.target.value = state.historyAt < 0 ? "" : state.history[state.historyAt];
}

function onPayloadMode() {
  const on = $("payload-mode").checked;
  $("command-payload").hidden = !on;
  $("command-text").placeholder = on ? "optional text beside the payload" : "/trade open long BTCUSDT 0.01  (↑/↓: history)";
}

// ---- bot ------------------------------------------------------------------------------------

function botFormValues() {
  const v = (id) => $(id).value;
  return {
    chat_id: v("bot-chat-id"), symbol: v("bot-symbol"), time_frame: v("bot-time-frame"),
    market_type: v("bot-market-type"), risk_pct: v("bot-risk"), sl: v("bot-sl"), tp: v("bot-tp"),
    leverage: v("bot-leverage"), strategy_id: v("bot-strategy-id"), operating_mode: v("bot-mode"),
    ema_period: v("bot-ema"), rsi_period: v("bot-rsi"), atr_period: v("bot-atr"),
    atr_min_threshold: v("bot-atr-min"), rsi_buy: v("bot-rsi-buy"), rsi_sell: v("bot-rsi-sell"),
  };
}

async function onBotStart(ev) {
  ev.preventDefault();
  if (!state.device) return say("bot-message", "Pair a runner first.", false);
  const built = buildBotConfig(botFormValues());
  if (!built.ok) return say("bot-message", built.errors.join("\n"), false);
  try {
    await api("POST", "/dev/chats", { id: built.chatId, user_id: state.device.user_id, config_state: built.config });
  } catch (e) {
    return say("bot-message", `Chat not saved: ${e.message}`, false);
  }
  const id = await queue({ text: "/bot start", payload: { chat_id: built.chatId } }, "bot-message");
  if (!id) return;
  say("bot-message", `Chat ${built.chatId} saved; /bot start queued (${id.slice(0, 8)}).`, true);
  $("chart-symbol").value = built.config.symbol;
  $("chart-category").value = built.config.market_type === "spot" ? "spot" : "linear";
  $("chart-interval").value = built.config.time_frame;
  refreshChart();
}

// ---- keys through the local bridge ----------------------------------------------------------

async function onSaveKeys(ev) {
  ev.preventDefault();
  const port = checkBridgePort($("bridge-port").value);
  if (!port.ok) return say("keys-message", port.error, false);
  save("zerva.bridgePort", port.port);
  const key = $("api-key").value.trim();
  const secret = $("api-secret").value.trim();
  if (!key || !secret) return say("keys-message", "Enter the API key and the API secret.", false);
  const url = `http://127.0.0.1:${port.port}/command`;
  $("api-secret").value = "";
  let res;
  try {
    // A JSON body makes this a non-simple request: the browser runs the CORS preflight first.
    res = await fetch(url, {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ action: "SET_API_KEYS", api_key: key, api_secret: secret }),
    });
  } catch {
    return say("keys-message", `The bridge on 127.0.0.1:${port.port} did not answer (is the runner running, ` +
                               `and does its BRIDGE_ALLOWED_ORIGIN name ${location.origin}?).`, false);
  }
  let body = null;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  if (body && body.ok === true) return say("keys-message", `Bridge: ${body.message || "saved"}`, true);
  const code = body && body.error_code ? ` [${body.error_code}]` : "";
  say("keys-message", `Bridge answered ${res.status}${code}: ${(body && body.error) || "refused"}`, false);
}

// ---- timeline -------------------------------------------------------------------------------

function timeText(at) {
  const t = parseTime(at);
  if (t == null) return String(at || "");
  const d = new Date(t);
  return `${d.toLocaleTimeString([], { hour12: false })}.${String(d.getMilliseconds()).padStart(3, "0")}`;
}

function timelineRow({ at, type, commandId, summary, payload, cls }) {
  const li = document.createElement("li");
  li.dataset.type = type;
  const details = document.createElement("details");
  const sum = document.createElement("summary");
  const cell = (text, className) => {
    const span = document.createElement("span");
    span.className = className;
    span.textContent = text;
    sum.append(span);
  };
  cell(timeText(at), "t-time");
  cell(type, `t-type ${cls}`);
  cell(commandId ? commandId.slice(0, 8) : "—", "t-cmd");
  cell(summary, "t-summary");
  details.append(sum);
  const pre = document.createElement("pre");
  pre.textContent = JSON.stringify(payload, null, 2);
  details.append(pre);
  li.append(details);
  return li;
}

function appendTimeline(events, acks) {
  const items = [
    ...events.map((e) => ({ at: e.at, type: e.type, commandId: e.command_id, summary: eventSummary(e.payload),
                            payload: e.payload, cls: typeClass(e.type) })),
    ...acks.map((a) => ({ at: a.at, type: `ACK ${a.status}`, commandId: a.command_id,
                          summary: a.error_message || "", payload: a, cls: a.status === "failed" ? "t-failed" : "t-ack" })),
  ];
  items.sort((a, b) => (parseTime(a.at) ?? 0) - (parseTime(b.at) ?? 0));
  const list = $("timeline");
  const stick = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  for (const item of items) list.append(timelineRow(item));
  // A long session keeps its newest rows only; the chart still sees every event.
  while (list.childElementCount > TIMELINE_MAX) list.firstElementChild.remove();
  if (stick) list.scrollTop = list.scrollHeight;
}

function showRunnerState() {
  const s = runnerState(state.lastHeartbeat, Date.now());
  const badge = $("runner-state");
  badge.textContent = s.online ? "runner online" : "runner offline";
  badge.className = `badge ${s.online ? "online" : "offline"}`;
  $("last-heartbeat").textContent = s.ageMs == null
    ? "no heartbeat yet"
    : `last heartbeat ${timeText(new Date(state.lastHeartbeat).toISOString())} (${Math.round(s.ageMs / 1000)} s ago)`;
}

let polling = false;
async function poll() {
  if (polling || !state.device) return showRunnerState();
  polling = true;
  const d = encodeURIComponent(state.device.device_id);
  try {
    const [ev, ac, hb] = await Promise.all([
      api("GET", `/dev/events?device_id=${d}&after=${state.seq.events}`),
      api("GET", `/dev/acks?device_id=${d}&after=${state.seq.acks}`),
      api("GET", `/dev/heartbeats?device_id=${d}&after=${state.seq.heartbeats}`),
    ]);
    const events = ev.events || [];
    const acks = ac.acks || [];
    const beats = hb.heartbeats || [];
    for (const e of events) state.seq.events = Math.max(state.seq.events, e.seq);
    for (const a of acks) state.seq.acks = Math.max(state.seq.acks, a.seq);
    for (const h of beats) {
      state.seq.heartbeats = Math.max(state.seq.heartbeats, h.seq);
      const t = parseTime(h.at);
      if (t != null) state.lastHeartbeat = Math.max(state.lastHeartbeat ?? 0, t);
    }
    if (events.length) {
      state.events.push(...events);
      // Levels of a manual entry live in the command that asked for them.
      const cmds = await api("GET", `/dev/commands?device_id=${d}`);
      state.commands = cmds.commands || [];
    }
    appendTimeline(events, acks);
    if (events.length) drawCurrentChart();
    backendError(null);
  } catch (e) {
    backendError(e.message);
  } finally {
    polling = false;
    showRunnerState();
  }
}

// ---- chart ----------------------------------------------------------------------------------

function chartChoice() {
  return { symbol: $("chart-symbol").value, category: $("chart-category").value, interval: $("chart-interval").value };
}

function drawCurrentChart() {
  const c = chartChoice();
  const m = state.market;
  const matches = m && m.symbol === c.symbol && m.category === c.category && m.interval === c.interval;
  const candles = matches ? m.candles : [];
  const markers = chartMarkers(state.events, c.symbol, matches ? m.clock : null);
  const levels = chartLevels({ positions: state.positions, events: state.events, commands: state.commands,
                               symbol: c.symbol, category: c.category });
  state.drawn = drawChart($("chart"), {
    title: `${c.symbol} · ${c.category} · ${$("chart-interval").selectedOptions[0].textContent}`,
    candles, markers, levels, empty: state.marketError || "Loading candles…",
  });
  $("chart").dataset.markers = String(state.drawn.markers.length);
  $("chart").dataset.levels = String(state.drawn.levels.length);
}

let charting = false;
async function refreshChart() {
  if (charting) return;
  charting = true;
  const c = chartChoice();
  try {
    const q = `category=${c.category}&symbol=${c.symbol}&interval=${encodeURIComponent(c.interval)}&limit=90`;
    const [kline, pos] = await Promise.all([
      api("GET", `/dev/market/kline?${q}`),
      c.category === "linear" ? api("GET", "/dev/market/positions") : Promise.resolve({ positions: [] }),
    ]);
    state.market = kline;
    state.positions = pos.positions || [];
    state.marketError = null;
    $("chart-status").textContent = `last ${kline.candles.length ? kline.candles[kline.candles.length - 1][4] : "—"}`;
  } catch (e) {
    state.marketError = e.message === "no_exchange" ? "No exchange simulator in this sandbox." : `Candles: ${e.message}`;
    $("chart-status").textContent = state.marketError;
  } finally {
    charting = false;
    drawCurrentChart();
  }
}

async function showClock() {
  try {
    const info = await api("GET", "/dev/sandbox");
    state.clock = info.clock;
    const badge = $("clock-badge");
    if (!info.exchange) {
      badge.textContent = "no exchange simulator";
    } else if (info.clock.mode === "fast") {
      badge.textContent = `market clock: fast ×${info.clock.speed} (a minute per ${60 / info.clock.speed} s)`;
      badge.className = "badge fast";
    } else {
      badge.textContent = "market clock: real time (a price a second)";
    }
  } catch (e) {
    backendError(e.message);
  }
}

// ---- start ----------------------------------------------------------------------------------

function start() {
  state.device = load("zerva.device", null);
  state.history = load("zerva.history", []);
  $("bridge-port").value = String(load("zerva.bridgePort", 8787));
  $("bot-chat-id").value = `console-${Date.now().toString(36)}`;
  showDevice();

  $("pair-form").addEventListener("submit", onPair);
  $("unpair").addEventListener("click", onUnpair);
  $("command-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    sendCommand($("payload-mode").checked ? "payload" : "text", $("command-text").value, $("command-payload").value);
  });
  $("command-text").addEventListener("keydown", onCommandKey);
  $("payload-mode").addEventListener("change", onPayloadMode);
  for (const b of document.querySelectorAll("[data-command]")) {
    b.addEventListener("click", () => sendCommand("text", b.dataset.command, ""));
  }
  $("bot-form").addEventListener("submit", onBotStart);
  $("keys-form").addEventListener("submit", onSaveKeys);
  $("chart-form").addEventListener("change", refreshChart);
  window.addEventListener("resize", drawCurrentChart);

  showClock();
  poll();
  refreshChart();
  setInterval(poll, POLL_MS);
  setInterval(refreshChart, CHART_MS);
}

// Read-only view for tests and the curious: what the chart shows right now.
window.zervaConsole = { chart: () => state.drawn, state: () => ({ device: state.device, events: state.events.length }) };

start();
