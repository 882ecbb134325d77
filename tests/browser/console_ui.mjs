// The web console in a real browser against the real programs: zerva-sandbox, the headless
// runner and the local bridge as separate processes on ports the system picks. The page pairs,
// refuses bad input, sends commands whose events appear in the timeline and whose trade shows on
// the chart and in the position panel, shows an exit the exchange made by itself, saves keys
// through the bridge whose port the sandbox told it, writes a bot chat, shows the runner offline
// once its heartbeats are more than 30 s old, marks a command nobody picks up, never runs one
// queued for a pairing that was replaced, and says so when its pairing is not valid in the
// sandbox any more (the page's clock is moved, not waited for).
// Usage: node console_ui.mjs <build dir> <screenshot path>. Exit 77 (skip) without Chromium or npm.

import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const SKIP = 77;
const here = dirname(fileURLToPath(import.meta.url));

// Under CI a missing dependency fails the run: a skip there would pass without the test.
function skip(reason) {
  if (process.env.CI && !["0", "false"].includes(process.env.CI)) {
    console.log(`FAIL: ${reason} (CI is set, so a missing dependency is a failure)`);
    process.exit(1);
  }
  console.log(`SKIP: ${reason}`);
  process.exit(SKIP);
}

function findChromium() {
  for (const candidate of ["/usr/bin/chromium", "/usr/bin/chromium-browser"]) {
    if (existsSync(candidate)) return candidate;
  }
  return null;
}

async function loadPlaywright() {
  if (!existsSync(join(here, "node_modules", "playwright-core"))) {
    // Never a browser download: playwright-core ships none, and the system Chromium is used.
    const npm = spawnSync("npm", ["install", "--no-audit", "--no-fund", "--no-save", "playwright-core"], {
      cwd: here, encoding: "utf8", env: { ...process.env, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: "1" },
    });
    if (npm.error || npm.status !== 0) skip(`npm install playwright-core failed: ${npm.error || npm.stderr}`);
  }
  return (await import("playwright-core")).chromium;
}

const failures = [];
function check(condition, what) {
  console.log(`${condition ? "ok  " : "FAIL"} ${what}`);
  if (!condition) failures.push(what);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(pred, limitMs, what) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${typeof what === "function" ? await what() : what}`);
    await sleep(100);
  }
}

// ---- the programs -------------------------------------------------------------------------------

const [buildDir, screenshotPath] = process.argv.slice(2);
if (!buildDir || !screenshotPath) {
  console.error("usage: node console_ui.mjs <build dir> <screenshot path>");
  process.exit(2);
}
const bins = {
  sandbox: join(buildDir, "sandbox", "zerva-sandbox"),
  service: join(buildDir, "src", "runner", "zerva-runner-service"),
  bridge: join(buildDir, "src", "bridge", "zerva-command-bridge"),
};
for (const [name, path] of Object.entries(bins)) {
  if (!existsSync(path)) skip(`${name} not built at ${path}`);
}
const executablePath = findChromium();
if (!executablePath) skip("chromium not found");
const chromium = await loadPlaywright();

const work = mkdtempSync(join(tmpdir(), "zerva-console-"));
const children = [];
function start(name, bin, args, env) {
  const child = spawn(bin, args, { env: { PATH: "/usr/bin:/bin", ...env }, stdio: ["ignore", "pipe", "pipe"] });
  child.log = "";
  child.stdout.on("data", (d) => { child.log += d; });
  child.stderr.on("data", (d) => { child.log += d; });
  child.name = name;
  children.push(child);
  return child;
}
const waitLog = (child, re, what) => until(() => child.log.match(re), 20000, what);

const sandbox = start("sandbox", bins.sandbox,
  ["--backend-port", "0", "--store-port", "0", "--exchange-port", "0", "--data-dir", join(work, "data")], {});
await waitLog(sandbox, /^ready$/m, "the sandbox");
const url = (name) => sandbox.log.match(new RegExp(`^${name} (http://127\\.0\\.0\\.1:\\d+)$`, "m"))[1];
const backend = url("backend");
const store = url("store");
const exchange = url("exchange");

const appdata = join(work, "appdata");
const home = join(work, "home");
const config = join(appdata, "ZervaRunner");
mkdirSync(config, { recursive: true });
mkdirSync(home, { recursive: true });
writeFileSync(join(config, ".env"), [
  `SUPABASE_URL=${store}`, "SUPABASE_ANON_KEY=sandbox-anon-key", `RUNNER_BACKEND_URL=${backend}`,
  "BYBIT_API_KEY=sandbox-key", "BYBIT_API_SECRET=sandbox-secret", "BYBIT_ENV=testnet",
  `BYBIT_TESTNET_BASE_URL=${exchange}`, ""].join("\n"));
// The bridge reads its settings from its environment only; the service also loads the .env.
const profile = { APPDATA: appdata, HOME: home, BRIDGE_PORT: "0", BRIDGE_ALLOWED_ORIGIN: backend,
                  BYBIT_TESTNET_BASE_URL: exchange };
const runner = start("runner", bins.service, [], profile);
const bridge = start("bridge", bins.bridge, [], profile);
const bridgePort = (await waitLog(bridge, /^\[bridge\] listening on http:\/\/127\.0\.0\.1:(\d+)$/m, "the bridge"))[1];
await until(() => existsSync(join(config, "device_id.txt")) && existsSync(join(home, ".zerva_runner_id")), 20000,
            "the runner's ids");
const deviceId = readFileSync(join(config, "device_id.txt"), "utf8").trim();
const runnerId = readFileSync(join(home, ".zerva_runner_id"), "utf8").trim();

async function json(method, base, path, body) {
  const r = await fetch(base + path, {
    method, headers: body ? { "Content-Type": "application/json" } : {}, body: body ? JSON.stringify(body) : undefined,
  });
  return r.json();
}
// The headless service registers only when its token expires: its registration is made here.
const { code } = await json("POST", backend, "/api/runner/register", { runner_id: runnerId, device_id: deviceId });
// Whoever starts the bridge tells the sandbox its port, as scripts/run-sandbox does.
await json("POST", backend, "/dev/bridge", { port: Number(bridgePort) });
await json("POST", exchange, "/sim/price", { symbol: "BTCUSDT", category: "linear", price: 65000 });

// ---- the page -----------------------------------------------------------------------------------

let browser;
try {
  browser = await chromium.launch({
    executablePath, headless: true,
    args: ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  const page = await browser.newPage({ viewport: { width: 1400, height: 1250 } });
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  const requests = [];
  page.on("request", (r) => requests.push({ method: r.method(), url: r.url() }));
  const queued = () => requests.filter((r) => r.method === "POST" && r.url.endsWith("/dev/commands")).length;
  const text = (sel) => page.locator(sel).innerText();
  const rowsOf = (type) => page.locator(`#timeline li[data-type="${type}"]`).count();

  await page.goto(backend + "/");
  await until(async () => (await text("#clock-badge")).includes("real time"), 5000, "the clock badge");
  check(true, "the page shows the market clock runs in real time");
  check(requests.every((r) => r.url.startsWith(backend)), "the page loads nothing from another origin");
  check(!(await page.locator("#pair-info").isVisible()), "before pairing no empty Device/User/Token labels show");
  await until(async () => (await page.inputValue("#bridge-port")) === bridgePort, 5000, "the bridge port");
  check(true, `the key form knows the bridge's port from the sandbox (${bridgePort})`);

  // Pairing: a malformed code is refused in the page; the right one pairs.
  await page.fill("#pair-code", "12ab");
  await page.click("#pair-form button[type=submit]");
  check((await text("#pair-message")).includes("6 digits"), "a malformed code is refused in the page");
  const pairAnswer = page.waitForResponse((r) => r.url().endsWith("/dev/pair"));
  await page.fill("#pair-code", code);
  await page.click("#pair-form button[type=submit]");
  const token = (await (await pairAnswer).json()).token;
  await until(async () => (await text("#pair-device")) === deviceId, 5000, "the paired device");
  const shown = await text("#pair-token");
  check(shown === `${token.slice(0, 6)}…`, `only the token's first characters are shown (${shown})`);
  const stored = await page.evaluate(() => JSON.stringify(localStorage));
  const body = await page.evaluate(() => document.documentElement.outerHTML);
  check(!stored.includes(token) && !body.includes(token), "the whole token is neither stored nor in the page");

  // Bad input never reaches the backend.
  const before = queued();
  await page.fill("#command-text", "   ");
  await page.press("#command-text", "Enter");
  check((await text("#command-message")).includes("Type a command first"), "an empty command is refused");
  await page.fill("#command-text", "runner ping");
  await page.press("#command-text", "Enter");
  check((await text("#command-message")).includes("start with /"), "a command without its slash is refused");
  await page.check("#payload-mode");
  for (const [payload, message] of [["{\"action\": ", "not valid JSON"], ["[1, 2]", "must be a JSON object"],
                                    ["{}", "payload is empty"]]) {
    await page.fill("#command-payload", payload);
    await page.click("#command-form button[type=submit]");
    check((await text("#command-message")).includes(message), `payload ${payload} refused: ${message}`);
  }
  await page.fill("#command-text", "runner ping");
  await page.fill("#command-payload", JSON.stringify({ action: "TEST" }));
  await page.click("#command-form button[type=submit]");
  check((await text("#command-message")).includes("beside a payload"), "a leftover text beside a payload is refused");
  check(queued() === before, "no refused input was queued");
  await page.fill("#command-text", "");

  // A linear open with stops in payload mode: its events arrive, and the chart shows the trade.
  await page.fill("#command-payload", JSON.stringify({
    action: "TRADE_OPEN", symbol: "BTCUSDT", side: "LONG", qty: 0.01, stop_loss: 63000, take_profit: 67000 }));
  await page.click("#command-form button[type=submit]");
  await until(async () => (await text("#command-message")).startsWith("Queued payload TRADE_OPEN"), 5000,
              async () => `the queued message (${await text("#command-message")})`);
  check(true, "the payload command is queued");
  for (const type of ["COMMAND_CONSUMED", "COMMAND_RECEIVED", "ORDER_INTENT", "ORDER_RESULT", "COMMAND_EXECUTED"]) {
    await until(async () => (await rowsOf(type)) >= 1, 20000, `${type} in the timeline`);
    check(true, `timeline shows ${type}`);
  }
  const order = await page.locator("#timeline li").evaluateAll((lis) => lis.map((li) => li.dataset.type));
  const want = ["COMMAND_CONSUMED", "COMMAND_RECEIVED", "ORDER_INTENT", "ORDER_RESULT", "COMMAND_EXECUTED"];
  check(want.every((t, i) => order.indexOf(t) >= 0 && (i === 0 || order.indexOf(t) > order.indexOf(want[i - 1]))),
        `the events are listed in their order (${order.join(",")})`);
  // A command's two acknowledgements share one row; the long form and the filter are a click away.
  const compact = await until(async () => {
    const rows = await page.locator('#timeline li[data-acks="2"]').evaluateAll((lis) => lis.map((li) => li.dataset.type));
    return rows.length ? rows : null;
  }, 10000, "the acknowledgements");
  check(compact[0] === "ACK consumed · consumed", `the two acknowledgements share one row (${compact[0]})`);
  await page.uncheck("#compact-acks");
  check((await rowsOf("ACK consumed")) >= 2, "unfolded, each acknowledgement has its row");
  await page.check("#compact-acks");
  await page.uncheck("#show-acks");
  check((await page.locator('#timeline li[data-type^="ACK"]:visible').count()) === 0 &&
        (await page.locator('#timeline li[data-type="ORDER_RESULT"]:visible').count()) === 1,
        "the filter hides the acknowledgements and nothing else");
  await page.check("#show-acks");
  await page.locator('#timeline li[data-type="ORDER_RESULT"] summary').click();
  check((await page.locator('#timeline li[data-type="ORDER_RESULT"] pre').innerText()).includes('"success": true'),
        "an event expands to its payload");

  const drawn = await until(async () => {
    const d = await page.evaluate(() => window.zervaConsole.chart());
    return d && d.markers.some((m) => m.kind === "long") && d.levels.length === 2 ? d : null;
  }, 10000, "the marker and the stop lines on the chart");
  const marker = drawn.markers.find((m) => m.kind === "long");
  check(true, `the chart marks the entry (${marker.label} at ${marker.price})`);
  const levelPrices = drawn.levels.map((l) => `${l.kind}:${l.price}`).sort().join(" ");
  check(levelPrices === "sl:63000 tp:67000", `the chart draws the position's TP and SL (${levelPrices})`);
  const pixel = await page.evaluate(([x, y]) => {
    const c = document.getElementById("chart");
    const r = window.devicePixelRatio || 1;
    return Array.from(c.getContext("2d").getImageData(Math.round(x * r), Math.round(y * r), 1, 1).data);
  }, [marker.x, marker.y]);
  check(Math.abs(pixel[0] - 0x3f) < 8 && Math.abs(pixel[1] - 0xa9) < 8 && Math.abs(pixel[2] - 0xff) < 8,
        `the marker is painted where it is reported (${pixel})`);

  // The chart's scale stays on the candles; axis labels are prices of the instrument's tick.
  check(drawn.axis.length >= 2 && drawn.axis.every((a) => /^\d+\.\d$/.test(a.text) &&
        Math.abs(a.price * 10 - Math.round(a.price * 10)) < 1e-6), `axis labels on the 0.1 tick (${drawn.axis.map((a) => a.text)})`);
  check(drawn.levels.every((l) => Math.abs(l.tagY - drawn.last.tagY) >= 16),
        "the last-price tag covers no level's label");

  // The position panel: the exchange's own view of the open position.
  const posRow = page.locator('#positions tr[data-symbol="BTCUSDT"]');
  await until(async () => (await posRow.count()) === 1, 5000, "the position row");
  const posText = (await posRow.innerText()).split("\t").map((t) => t.trim());
  check(posText[1] === "LONG" && Number(posText[2]) === 0.01 && Number(posText[3]) > 0 && Number(posText[4]) > 0 &&
        Number(posText[6]) === 67000 && Number(posText[7]) === 63000, `the panel shows the position (${posText.join(" | ")})`);

  // Crosshair: the candle under the pointer, its time and OHLC.
  const box = await page.locator("#chart").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const hover = await until(async () => (await page.evaluate(() => window.zervaConsole.chart())).hover, 3000, "the crosshair");
  check(/^\d{4}-\d\d-\d\d \d\d:\d\d {2}O \d+\.\d {2}H \d+\.\d {2}L \d+\.\d {2}C \d+\.\d$/.test(hover.text),
        `the crosshair names the candle (${hover.text})`);
  await page.mouse.move(0, 0);

  // The exchange fills its own take-profit: an exit marker, a timeline row, the panel empties.
  await json("POST", exchange, "/sim/price", { symbol: "BTCUSDT", category: "linear", price: 67500 });
  await until(async () => (await rowsOf("EXCHANGE_CLOSE")) >= 1, 10000, "the exchange's close in the timeline");
  check((await page.locator('#timeline li[data-type="EXCHANGE_CLOSE"]').innerText()).includes("close_reason=take_profit"),
        "the timeline says the take-profit closed it");
  const exited = await until(async () => {
    const d = await page.evaluate(() => window.zervaConsole.chart());
    return d.markers.some((m) => m.kind === "close" && m.label === "take_profit") && d.levels.length === 0 ? d : null;
  }, 10000, "the exit marker");
  check(true, `the chart marks the exit (${exited.markers.filter((m) => m.kind === "close").map((m) => m.price)})`);
  await until(async () => page.locator("#positions-empty").isVisible(), 5000, "the empty panel");
  check(true, "the panel no longer lists the position");

  // A level far from the candles is pinned at the chart's edge with its value.
  await page.fill("#command-payload", JSON.stringify({
    action: "TRADE_OPEN", symbol: "BTCUSDT", side: "LONG", qty: 0.01, stop_loss: 66000, take_profit: 90000 }));
  await page.click("#command-form button[type=submit]");
  const pinned = await until(async () => {
    const d = await page.evaluate(() => window.zervaConsole.chart());
    return d.levels.length === 2 ? d : null;
  }, 20000, "the second position's levels");
  const far = pinned.levels.find((l) => l.kind === "tp");
  check(far.pinned === "top" && far.y <= pinned.scale.top + 1 && far.text.includes("90000.0") && pinned.scale.hi < 90000,
        `the far take-profit is pinned at the top with its value (${far.text}, scale up to ${pinned.scale.hi.toFixed(1)})`);

  // A spot buy with levels: a holding with the levels the runner follows.
  await page.fill("#command-payload", JSON.stringify({
    action: "TRADE_OPEN", symbol: "ETHUSDT", side: "LONG", qty: 0.01, market_type: "spot", take_profit: 3300, stop_loss: 2800 }));
  await page.click("#command-form button[type=submit]");
  const holding = page.locator('#holdings tr[data-symbol="ETHUSDT"]');
  await until(async () => (await holding.count()) === 1 && (await holding.innerText()).includes("3300"), 20000,
              async () => `the spot holding (${await page.locator("#timeline").innerText()})`);
  check((await holding.innerText()).includes("2800"), `the holding shows its tracked levels (${await holding.innerText()})`);

  // The quick buttons act on the chart's symbol.
  await page.selectOption("#chart-symbol", "SOLUSDT");
  check((await page.locator('[data-command="/trade status {symbol}"]').innerText()) === "/trade status SOLUSDT",
        "the /trade status button names the chart's symbol");
  await page.selectOption("#chart-symbol", "BTCUSDT");

  // Text commands with a history.
  await page.uncheck("#payload-mode");
  await page.fill("#command-text", "/runner ping");
  await page.press("#command-text", "Enter");
  await until(async () => (await page.locator("#timeline li").allInnerTexts()).some((t) => t.includes("RUNNER_PING")),
              20000, "the ping's events");
  check(true, "the ping's events arrive");
  await page.press("#command-text", "ArrowUp");
  check((await page.inputValue("#command-text")) === "/runner ping", "ArrowUp brings the last command back");

  // Keys through the local bridge: the browser's preflight runs, the bridge verifies and saves.
  await page.fill("#bridge-port", "99999");
  await page.click("#keys-form button[type=submit]");
  check((await text("#keys-message")).includes("1 to 65535"), "a bad bridge port is refused in the page");
  await page.fill("#bridge-port", bridgePort);
  await page.fill("#api-secret", "sandbox-secret");
  await page.click("#keys-form button[type=submit]");
  await until(async () => (await text("#keys-message")).startsWith("Bridge"), 10000, "the bridge's answer");
  check((await text("#keys-message")).includes("API verificate e salvate correttamente"), "the bridge saved the keys");
  check(/\[BRIDGE\] OPTIONS \/command/.test(bridge.log), "the browser sent the CORS preflight");
  check((await page.inputValue("#api-secret")) === "", "the secret is cleared from the form");

  // The bot form writes the chat row and asks for /bot start with its id.
  await page.fill("#bot-chat-id", "chat-browser");
  await page.fill("#bot-risk", "0");
  await page.click("#bot-form button[type=submit]");
  check((await text("#bot-message")).includes("Risk %"), "a zero risk is refused in the page");
  await page.fill("#bot-risk", "2");
  await page.selectOption("#bot-symbol", "ETHUSDT");
  await page.click("#bot-form button[type=submit]");
  await until(async () => (await text("#bot-message")).includes("/bot start queued"), 5000, "the bot start");
  const chats = await (await fetch(`${store}/rest/v1/chats?select=*&id=eq.chat-browser`, {
    headers: { apikey: "sandbox-anon-key", Authorization: "Bearer sandbox-anon-key" } })).json();
  const cfg = chats.length ? JSON.parse(typeof chats[0].config_state === "string" ? chats[0].config_state
                                                                                   : JSON.stringify(chats[0].config_state)) : {};
  check(chats.length === 1 && chats[0].user_id === "sandbox-user" && cfg.symbol === "ETHUSDT" && cfg.risk_pct === 2 &&
        cfg.strategy_params && cfg.strategy_params.rsi_period === 14, `the chat row holds the form (${JSON.stringify(chats)})`);
  const commands = (await json("GET", backend, `/dev/commands?device_id=${deviceId}`)).commands;
  const botStart = commands.find((c) => c.text === "/bot start");
  check(botStart && botStart.payload && botStart.payload.chat_id === "chat-browser", "/bot start carries the chat id");
  check(await page.locator("#chart-symbol").inputValue() === "ETHUSDT", "the chart follows the bot's symbol");

  // Liveness: online after a heartbeat; offline once the newest is more than 30 s old.
  await until(async () => (await json("GET", backend, `/dev/heartbeats?device_id=${deviceId}`)).heartbeats.length, 20000,
              "a heartbeat");
  await until(async () => (await text("#runner-state")) === "runner online", 5000, "the online state");
  check(true, "the runner shows online");
  await page.selectOption("#chart-symbol", "BTCUSDT");
  await sleep(2500);
  await page.screenshot({ path: screenshotPath, fullPage: true });
  check(existsSync(screenshotPath), `screenshot saved at ${screenshotPath}`);

  await page.fill("#api-secret", "wrong-secret");
  await page.click("#keys-form button[type=submit]");
  await until(async () => (await text("#keys-message")).includes("invalid_credentials"), 10000, "the refusal");
  check(true, "a wrong secret is reported with the bridge's code");

  runner.kill("SIGTERM");
  await until(() => runner.exitCode !== null, 10000, "the runner's end");
  const beats = (await json("GET", backend, `/dev/heartbeats?device_id=${deviceId}`)).heartbeats;
  const last = Date.parse(beats[beats.length - 1].at);
  await page.clock.setFixedTime(new Date(last + 29_000));
  await sleep(1500);
  check((await text("#runner-state")) === "runner online", "29 s after the last heartbeat: still online");
  await page.clock.setFixedTime(new Date(last + 31_000));
  await until(async () => (await text("#runner-state")) === "runner offline", 5000, "the offline state");
  check(true, "31 s after the last heartbeat: runner offline");

  // Nobody picks the command up: after a few seconds the page says so.
  await page.uncheck("#payload-mode");
  await page.fill("#command-text", "/runner ping");
  await page.press("#command-text", "Enter");
  await until(async () => (await text("#command-message")).startsWith("Queued /runner ping"), 5000, "the late ping");
  const late = (await json("GET", backend, `/dev/commands?device_id=${deviceId}`)).commands.at(-1);
  await page.clock.setFixedTime(new Date(Date.parse(late.created_at) + 3000));
  await sleep(1500);
  check(!(await page.locator("#pending").isVisible()), "3 s after queueing, the command is not yet marked");
  await page.clock.setFixedTime(new Date(Date.parse(late.created_at) + 6000));
  await until(async () => (await page.locator("#pending").isVisible()) && (await text("#pending")).includes(late.id.slice(0, 8)),
              5000, "the pending mark");
  check((await text("#pending")).includes("still pending after 6 s"), `the late command is marked (${await text("#pending")})`);

  // The runner pairs again: the command queued for the old pairing never runs.
  const again = await json("POST", backend, "/api/runner/register", { runner_id: runnerId, device_id: deviceId });
  await page.fill("#pair-code", again.code);
  await page.click("#pair-form button[type=submit]");
  await until(async () => (await text("#pair-message")) === "Paired.", 5000, "the new pairing");
  const runner2 = start("runner again", bins.service, [], profile);
  await until(async () => (await json("GET", backend, `/dev/commands?device_id=${deviceId}`)).commands
    .find((c) => c.id === late.id).state === "stale", 20000, "the old command passed over");
  await until(async () => (await text("#pending")).includes("never run"), 5000, "the never-run mark");
  check(true, "the command of the replaced pairing is passed over and said never to run");
  await sleep(2500);  // two more polls of the runner
  const ran = (await json("GET", backend, `/dev/events?device_id=${deviceId}`)).events.filter((e) => e.command_id === late.id);
  check(ran.length === 0, `the runner never received it (${ran.map((e) => e.type)})`);
  runner2.kill("SIGTERM");

  // The sandbox starts afresh: the page says its pairing is not valid and queues nothing.
  await json("POST", backend, "/dev/reset", {});
  await page.reload();
  await until(async () => (await text("#pair-message")).includes("not valid in this sandbox"), 5000,
              async () => `the stale pairing (${await text("#pair-message")})`);
  check((await text("#runner-state")) === "pairing not valid", "the header no longer claims a live runner");
  const before2 = queued();
  await page.click('[data-command="/runner ping"]');
  await until(async () => (await text("#command-message")).startsWith("Not queued"), 5000, "the refusal to queue");
  check(queued() === before2, "nothing is sent for a pairing that no longer exists");

  // A pairing made from the shell (run-sandbox --pair) is handed over in the address: no code.
  const third = await json("POST", backend, "/api/runner/register", { runner_id: runnerId, device_id: deviceId });
  const shell = await json("POST", backend, "/dev/pair", { code: third.code });
  await page.goto("about:blank");
  await page.goto(`${backend}/#device=${shell.device_id}&user=${shell.user_id}&token_prefix=${shell.token.slice(0, 6)}`);
  await until(async () => (await page.evaluate(() => window.zervaConsole.state().pairing.checkedAt)) > 0 &&
                          (await text("#pair-device")) === deviceId, 5000, "the handed-over pairing");
  check((await page.evaluate(() => window.zervaConsole.state().pairing.valid)) &&
        (await text("#runner-state")) !== "pairing not valid", "the handed-over pairing is valid");
  check((await page.evaluate(() => location.hash)) === "", "the fragment is cleared from the address");
  await page.click('[data-command="/runner ping"]');
  await until(async () => (await text("#command-message")).startsWith("Queued /runner ping"), 5000,
              async () => `the ping on the handed-over pairing (${await text("#command-message")})`);
  check(true, "a command is queued on the handed-over pairing");
  check(pageErrors.length === 0, `no script error in the page (${pageErrors.join("; ")})`);
} catch (e) {
  failures.push(String((e && e.stack) || e));
  console.error(e);
} finally {
  if (browser) await browser.close();
  for (const c of children) if (c.exitCode === null) c.kill("SIGTERM");
  await Promise.all(children.map((c) => (c.exitCode !== null ? null : new Promise((r) => c.once("exit", r)))));
  rmSync(work, { recursive: true, force: true });
}

if (failures.length) {
  console.log(`${failures.length} check(s) failed`);
  for (const c of children) console.log(`--- ${c.name} ---\n${c.log.slice(-4000)}`);
  process.exit(1);
}
console.log("browser console test passed");
