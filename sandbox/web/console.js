// The sandbox console: pairs with a runner, queues its commands, shows what it reports and
// charts its trades. It talks to the backend it was served from, and to the local bridge for
// the exchange keys only.

import { drawChart } from "./chart.js";
import {
  ackSummary, buildBotConfig, pairingFromFragment, chartLevels, chartMarkers, checkBridgePort, checkCommand, checkPairCode,
  eventSummary, exchangeExits, exitEvents, lateCommands, pairingVerdict, parseTime, positionRows,
  quickCommand, runnerState, shownInTimeline, spotHoldings, typeClass, unreportedExits,
} from "./model.js";

const POLL_MS = 1000;
const CHART_MS = 2000;
const HISTORY_MAX = 50;
const TIMELINE_MAX = 1000;
const PAIRING_CHECK_MS = 5000;
// A close the runner made itself is reported within a few seconds; only then is an exit it did
// not report shown as the exchange's.
const OWN_CLOSE_GRACE_MS = 5000;
const $ = (id) => document.getElementById(id);

const state = {
  device: null,  // {device_id, user_id, token_prefix}
  events: [],
  commands: [],
  positions: [],
  orders: [],
  exits: new Map(),  // order id -> the exit event shown for it
  acks: [],
  pairing: { valid: true, text: "", checkedAt: 0 },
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

// Asks the backend whether the remembered pairing still holds here; a sandbox that was restarted
// or a runner that paired again leaves the page with a pairing that no longer exists.
async function checkPairing() {
  const d = state.device;
  if (!d) return;
  state.pairing.checkedAt = Date.now();
  const q = `device_id=${encodeURIComponent(d.device_id)}&token_prefix=${encodeURIComponent(d.token_prefix || "")}`;
  let verdict;
  try {
    verdict = pairingVerdict(await api("GET", `/dev/pairing?${q}`));
  } catch (e) {
    return backendError(e.message);
  }
  if (!d.token_prefix) verdict = { valid: true, text: "" };  // paired by an older page: nothing to compare
  const was = state.pairing.valid;
  state.pairing = { ...verdict, checkedAt: state.pairing.checkedAt };
  $("pair-panel").classList.toggle("stale", !verdict.valid);
  if (!verdict.valid) say("pair-message", verdict.text, false);
  else if (!was) say("pair-message", "", true);
  showRunnerState();
}

function resetDeviceView() {
  state.events = [];
  state.acks = [];
  state.exits = new Map();
  state.commands = [];
  state.seq = { events: 0, acks: 0, heartbeats: 0 };
  state.lastHeartbeat = null;
  $("timeline").replaceChildren();
}

// A pairing made elsewhere (scripts/run-sandbox --pair) handed over in the address's fragment:
// the device, its user and the token's first characters, checked against the backend like any
// remembered pairing. The fragment never reaches a server and is cleared from the address.
function adoptedPairing() {
  const found = pairingFromFragment(location.hash);
  if (!found) return null;
  save("zerva.device", found);
  history.replaceState(null, "", location.pathname + location.search);
  return found;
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
    state.pairing = { valid: true, text: "", checkedAt: Date.now() };
    $("pair-panel").classList.remove("stale");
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
  state.pairing = { valid: true, text: "", checkedAt: 0 };
  $("pair-panel").classList.remove("stale");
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
  if (!state.pairing.valid) {
    say(messageId, `Not queued: ${state.pairing.text}`, false);
    return null;
  }
  // The token's start binds the command to this pairing: the backend refuses it for a pairing
  // that is gone, and never hands it to a later one.
  const bind = state.device.token_prefix ? { token_prefix: state.device.token_prefix } : {};
  try {
    const r = await api("POST", "/dev/commands", { device_id: state.device.device_id, ...body, ...bind });
    return r.id;
  } catch (e) {
    if (e.message === "stale_pairing") {
      await checkPairing();
      say(messageId, `Not queued: ${state.pairing.text || "this pairing no longer exists; pair again."}`, false);
    } else {
      say(messageId, `Not queued: ${e.message}`, false);
    }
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

function timelineFilter() {
  return { chatty: $("show-chatty").checked, acks: $("show-acks").checked, compact: $("compact-acks").checked };
}

function eventItem(e) {
  return { at: e.at, type: e.type, commandId: e.command_id, summary: eventSummary(e.payload), payload: e.payload,
           cls: e.type === "EXCHANGE_CLOSE" ? "t-exit" : typeClass(e.type) };
}

function ackItem(a) {
  return { at: a.at, type: `ACK ${a.status}`, commandId: a.command_id, summary: a.error_message || "", payload: a,
           cls: a.status === "failed" ? "t-failed" : "t-ack" };
}

// A command's acknowledgements as one row, its time the first one's.
function compactAckItem(acks) {
  const c = ackSummary(acks);
  return { at: acks[0].at, type: c.type, commandId: acks[0].command_id, summary: c.summary, payload: acks,
           cls: c.failed ? "t-failed" : "t-ack" };
}

function applyFilter(li, filter) {
  li.hidden = !shownInTimeline(li.dataset.type, filter);
}

function countHidden() {
  const rows = [...$("timeline").children];
  const chatty = rows.filter((li) => /^(PRICE_PING|BOT_TICK)$/.test(li.dataset.type)).length;
  const acks = rows.filter((li) => /^ACK /.test(li.dataset.type)).length;
  $("show-chatty-count").textContent = `(${chatty})`;
  $("show-acks-count").textContent = `(${acks})`;
}

function trimTimeline(list) {
  // A long session keeps its newest rows only; the chart still sees every event.
  while (list.childElementCount > TIMELINE_MAX) list.firstElementChild.remove();
}

function appendTimeline(events, acks) {
  const filter = timelineFilter();
  const list = $("timeline");
  const stick = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  const items = events.map(eventItem);
  if (!filter.compact) items.push(...acks.map(ackItem));
  // Compact: one row per command holds all its acknowledgements (state.acks has the new ones).
  for (const id of filter.compact ? new Set(acks.map((a) => a.command_id)) : []) {
    const all = state.acks.filter((x) => x.command_id === id);
    const item = { ...compactAckItem(all), ackOf: id, count: all.length };
    const row = id ? list.querySelector(`li[data-ack-of="${CSS.escape(id)}"]`) : null;
    if (row) {
      const fresh = timelineRow(item);
      Object.assign(fresh.dataset, { ackOf: id, acks: String(all.length) });
      applyFilter(fresh, filter);
      row.replaceWith(fresh);
    } else {
      items.push(item);
    }
  }
  items.sort((x, y) => (parseTime(x.at) ?? 0) - (parseTime(y.at) ?? 0));
  for (const item of items) {
    const li = timelineRow(item);
    if (item.ackOf) Object.assign(li.dataset, { ackOf: item.ackOf, acks: String(item.count) });
    applyFilter(li, filter);
    list.append(li);
  }
  trimTimeline(list);
  countHidden();
  if (stick) list.scrollTop = list.scrollHeight;
}

// The filter or the ack form changed: the rows are built again from what the page holds.
function rebuildTimeline() {
  $("timeline").replaceChildren();
  appendTimeline([...state.events, ...state.exits.values()], state.acks);
}

// Commands still waiting for the runner after a few seconds, and those a later pairing passed over.
function showPending() {
  const late = lateCommands(state.commands, Date.now());
  const stale = state.commands.filter((c) => c.state === "stale");
  const el = $("pending");
  const lines = [
    ...late.map((c) => `still pending after ${Math.round((Date.now() - parseTime(c.created_at)) / 1000)} s: ` +
                       `${c.text || (c.payload && c.payload.action) || "payload"} (${c.id.slice(0, 8)}) — is the runner running and paired?`),
    ...stale.map((c) => `never run: ${c.text || (c.payload && c.payload.action) || "payload"} (${c.id.slice(0, 8)}) ` +
                        "was queued for a pairing that no longer exists"),
  ];
  el.hidden = !lines.length;
  el.textContent = lines.join("\n");
}

function showRunnerState() {
  const s = runnerState(state.lastHeartbeat, Date.now());
  const badge = $("runner-state");
  if (state.device && !state.pairing.valid) {
    // Heartbeats need no token: a runner can beat while this page's pairing is gone.
    badge.textContent = "pairing not valid";
    badge.className = "badge offline";
  } else {
    badge.textContent = s.online ? "runner online" : "runner offline";
    badge.className = `badge ${s.online ? "online" : "offline"}`;
  }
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
    if (Date.now() - state.pairing.checkedAt >= PAIRING_CHECK_MS) await checkPairing();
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
    state.events.push(...events);
    state.acks.push(...acks);
    // Levels of a manual entry live in the command that asked for them; its state says
    // whether it still waits.
    const cmds = await api("GET", `/dev/commands?device_id=${d}`);
    state.commands = cmds.commands || [];
    appendTimeline(events, acks);
    showPending();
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
  const events = withExits();
  const markers = chartMarkers(events, c.symbol, matches ? m.clock : null);
  const levels = chartLevels({ positions: state.positions, events, commands: state.commands,
                               symbol: c.symbol, category: c.category });
  state.drawn = drawChart($("chart"), {
    title: `${c.symbol} · ${c.category} · ${$("chart-interval").selectedOptions[0].textContent}`,
    candles, markers, levels, tick: matches ? m.tick_size : null, hover: state.hover,
    empty: state.marketError || "Loading candles…",
  });
  $("chart").dataset.markers = String(state.drawn.markers.length);
  $("chart").dataset.levels = String(state.drawn.levels.length);
}

// The runner's events with the exits only the exchange knows of, in time order; an exit the
// runner reported after all is left out again.
function withExits() {
  const exits = [...state.exits.values()].filter((x) =>
    unreportedExits([{ order_id: x.payload.order_id, symbol: x.payload.symbol, time: parseTime(x.at) }], state.events).length);
  if (!exits.length) return state.events;
  return [...state.events, ...exits].sort((a, b) => (parseTime(a.at) ?? 0) - (parseTime(b.at) ?? 0));
}

// Exits the exchange made (take-profit, stop-loss) or that reduced a position without the
// runner saying so: each gets a timeline row once, and a marker on the chart.
function noteExits(orders) {
  const now = Date.now();
  const fresh = unreportedExits(exchangeExits(orders), state.events)
    .filter((x) => !state.exits.has(x.order_id) && (x.by_exchange || now - x.time >= OWN_CLOSE_GRACE_MS));
  if (!fresh.length) return;
  const rows = exitEvents(fresh);
  fresh.forEach((x, k) => state.exits.set(x.order_id, rows[k]));
  appendTimeline(rows, []);
}

function cell(tr, text) {
  const td = document.createElement("td");
  td.textContent = text;
  tr.append(td);
}

function showPositions() {
  const rows = positionRows(state.positions);
  const body = $("positions").querySelector("tbody");
  body.replaceChildren(...rows.map((r) => {
    const tr = document.createElement("tr");
    tr.dataset.symbol = r.symbol;
    for (const v of [r.symbol, r.side, r.size, r.entry, r.mark, r.pnl, r.tp, r.sl]) cell(tr, v);
    tr.children[5].className = Number(r.pnl) < 0 ? "loss" : "gain";
    return tr;
  }));
  $("positions-empty").hidden = rows.length > 0;
  const spot = spotHoldings(state.orders, state.events, state.commands);
  const hbody = $("holdings").querySelector("tbody");
  hbody.replaceChildren(...spot.map((h) => {
    const tr = document.createElement("tr");
    tr.dataset.symbol = h.symbol;
    for (const v of [h.symbol, h.qty, h.tp, h.sl]) cell(tr, v);
    return tr;
  }));
  $("holdings-empty").hidden = spot.length > 0;
}

function showQuickButtons() {
  const symbol = $("chart-symbol").value;
  for (const b of document.querySelectorAll("[data-command]")) {
    b.textContent = quickCommand(b.dataset.command, symbol);
  }
}

let charting = false;
async function refreshChart() {
  if (charting) return;
  charting = true;
  const c = chartChoice();
  try {
    const q = `category=${c.category}&symbol=${c.symbol}&interval=${encodeURIComponent(c.interval)}&limit=90`;
    const [kline, pos, orders] = await Promise.all([
      api("GET", `/dev/market/kline?${q}`),
      api("GET", "/dev/market/positions"),
      api("GET", "/dev/market/orders"),
    ]);
    state.market = kline;
    state.positions = pos.positions || [];
    state.orders = orders.orders || [];
    state.marketError = null;
    noteExits(state.orders);
    showPositions();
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
    // The sandbox knows where the runner's bridge listens; a port saved by an earlier page
    // may belong to another session.
    if (info.bridge_port) $("bridge-port").value = String(info.bridge_port);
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
  state.device = adoptedPairing() ?? load("zerva.device", null);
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
    b.addEventListener("click", () => sendCommand("text", quickCommand(b.dataset.command, $("chart-symbol").value), ""));
  }
  showQuickButtons();
  $("chart-symbol").addEventListener("change", showQuickButtons);
  for (const id of ["show-chatty", "show-acks", "compact-acks"]) $(id).addEventListener("change", rebuildTimeline);
  $("chart").addEventListener("mousemove", (ev) => {
    const r = $("chart").getBoundingClientRect();
    state.hover = { x: ev.clientX - r.left, y: ev.clientY - r.top };
    drawCurrentChart();
  });
  $("chart").addEventListener("mouseleave", () => {
    state.hover = null;
    drawCurrentChart();
  });
  $("bot-form").addEventListener("submit", onBotStart);
  $("keys-form").addEventListener("submit", onSaveKeys);
  $("chart-form").addEventListener("change", refreshChart);
  window.addEventListener("resize", drawCurrentChart);

  showClock();
  checkPairing();
  poll();
  refreshChart();
  setInterval(poll, POLL_MS);
  setInterval(refreshChart, CHART_MS);
}

// Read-only view for tests and the curious: what the chart shows right now.
window.zervaConsole = {
  chart: () => state.drawn,
  state: () => ({ device: state.device, events: state.events.length, pairing: state.pairing, exits: state.exits.size }),
};

start();
