// Real-browser check of the bridge: from the allowed origin the CORS preflight and the POST
// succeed and .env gains the verified keys; from another origin the browser reports the CORS
// failure, the bridge refuses the POST and writes nothing.
// Usage: node bridge_cors.mjs <path of bridge_host>. Exit 77 (skip) without Chromium or npm.

import { spawn, spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";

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
  const which = spawnSync("sh", ["-c", "command -v chromium || command -v chromium-browser"], { encoding: "utf8" });
  const found = (which.stdout || "").trim();
  return found || null;
}

async function loadPlaywright() {
  if (!existsSync(join(here, "node_modules", "playwright-core"))) {
    // Never a browser download: playwright-core ships none, and the system Chromium is used.
    const npm = spawnSync("npm", ["install", "--no-audit", "--no-fund", "--no-save", "playwright-core"], {
      cwd: here, encoding: "utf8", env: { ...process.env, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: "1" },
    });
    if (npm.error || npm.status !== 0) {
      skip(`npm install playwright-core failed: ${npm.error || npm.stderr}`);
    }
  }
  return (await import("playwright-core")).chromium;
}

const failures = [];
function check(condition, what) {
  console.log(`${condition ? "ok  " : "FAIL"} ${what}`);
  if (!condition) failures.push(what);
}

const hostPath = process.argv[2];
if (!hostPath || !existsSync(hostPath)) {
  console.error("usage: node bridge_cors.mjs <bridge_host>");
  process.exit(2);
}
const executablePath = findChromium();
if (!executablePath) skip("chromium not found");
const chromium = await loadPlaywright();

const host = spawn(hostPath, [], { stdio: ["pipe", "pipe", "pipe"] });
let hostLog = "";
host.stderr.on("data", (d) => { hostLog += d.toString(); });
const info = await new Promise((resolve, reject) => {
  const rl = createInterface({ input: host.stdout });
  rl.once("line", (line) => resolve(JSON.parse(line)));
  host.once("exit", (code) => reject(new Error(`bridge_host ended early (${code}): ${hostLog}`)));
});
const logCount = (needle) => hostLog.split("\n").filter((l) => l.includes(needle)).length;
const readOr = (p, fallback) => (existsSync(p) ? readFileSync(p, "utf8") : fallback);

let browser;
try {
  browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  const page = await browser.newPage();
  // DevTools sees the bridge's answers even where CORS hides them from the page.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  // {requestId, status} of the bridge's answers; the method is looked up when read, because an
  // ExtraInfo event may arrive before the request's own event.
  const seen = [];
  const corsErrors = [];
  const methods = new Map();
  const answers = {
    list: () => seen.filter((a) => methods.has(a.requestId))
                    .map((a) => ({ method: methods.get(a.requestId), status: a.status, raw: a.raw })),
    some: (pred) => answers.list().some(pred),
    clear: () => { seen.length = 0; methods.clear(); },
  };
  cdp.on("Network.requestWillBeSent", (e) => {
    if (e.request.url.startsWith(info.bridge)) methods.set(e.requestId, e.request.method);
  });
  cdp.on("Network.responseReceived", (e) => {
    if (e.response.url.startsWith(info.bridge)) seen.push({ requestId: e.requestId, status: e.response.status });
  });
  cdp.on("Network.responseReceivedExtraInfo", (e) => {
    seen.push({ requestId: e.requestId, status: e.statusCode, raw: true });
  });
  cdp.on("Network.loadingFailed", (e) => { if (e.corsErrorStatus) corsErrors.push(e.corsErrorStatus.corsError); });

  // Allowed origin: preflight, then the POST; the keys are verified and saved.
  await page.goto(info.allowed_origin + "/");
  const saved = await page.evaluate(([b]) => window.saveKeys(b, "sandbox-key", "sandbox-secret"), [info.bridge]);
  check(saved.status === 200, `allowed origin: SET_API_KEYS answered 200 (${JSON.stringify(saved)})`);
  check(saved.body === '{"ok":true,"message":"API verificate e salvate correttamente ✔"}', "allowed origin: success body");
  check(logCount("[BRIDGE] OPTIONS /command") >= 1, "the browser sent a CORS preflight");
  const env = readOr(info.env_path, "");
  check(env.includes("BYBIT_API_KEY=sandbox-key\n") && env.includes("BYBIT_API_SECRET=sandbox-secret\n") &&
        env.includes("BYBIT_ENV=testnet\n"), ".env gained the verified keys");
  const queued = await page.evaluate(([b]) => window.queueCommand(b, { action: "OPEN_LONG", symbol: "BTCUSDT", qty: 0.02 }),
                                     [info.bridge]);
  check(queued.status === 200 && queued.body === '{"ok": true}', `allowed origin: command queued (${JSON.stringify(queued)})`);
  const firstQueued = readOr(info.queue_path, "");
  check(/^\{"id":"ui_\d+","action":"OPEN_LONG","symbol":"BTCUSDT","qty":0\.02\}\n$/.test(firstQueued),
        "queue file holds the command");
  // A form-encoded post (a simple request, no preflight) has the same 64 KiB limit, and even
  // the refusal of a larger one is an answer the page can read.
  const form = "application/x-www-form-urlencoded";
  const formQueued = await page.evaluate(([b, t]) => window.queueCommand(b, { action: "PING", pad: "x".repeat(20000) }, t),
                                         [info.bridge, form]);
  check(formQueued.status === 200 && formQueued.body === '{"ok": true}',
        `allowed origin: 20 KiB form-encoded command queued (${JSON.stringify(formQueued).slice(0, 120)})`);
  const formTooLarge = await page.evaluate(([b, t]) => window.queueCommand(b, { action: "PING", pad: "x".repeat(70000) }, t),
                                           [info.bridge, form]);
  check(formTooLarge.status === 413 && formTooLarge.body === '{"ok":false,"error":"payload_too_large"}',
        `allowed origin: 70 KiB form-encoded post refused with a readable 413 (${JSON.stringify(formTooLarge)})`);
  const queue = readOr(info.queue_path, "");
  check(queue.split("\n").length === 3 && queue.startsWith(firstQueued), "the queue gained only the 20 KiB command");

  // Another origin: the preflight names only the allowed origin, so the browser refuses.
  const refusedBefore = logCount("[BRIDGE] origine non consentita");
  answers.clear();
  corsErrors.length = 0;
  await page.goto(info.other_origin + "/");
  const blocked = await page.evaluate(([b]) => window.saveKeys(b, "other-key", "other-secret"), [info.bridge]);
  check(typeof blocked.error === "string" && blocked.error.includes("Failed to fetch"),
        `other origin: the browser reports the CORS failure (${JSON.stringify(blocked)})`);
  // A simple request goes out without preflight; the bridge itself must refuse it.
  const simple = await page.evaluate(
    ([b]) => window.saveKeys(b, "other-key", "other-secret", "text/plain"), [info.bridge]);
  check(typeof simple.error === "string", `other origin, simple request: blocked in the browser (${JSON.stringify(simple)})`);
  check(logCount("[BRIDGE] origine non consentita") === refusedBefore + 1, "the bridge refused the other origin's POST");
  // DevTools events arrive on their own schedule; give them a moment.
  const until = Date.now() + 3000;
  while (Date.now() < until && !(answers.some((a) => a.method === "POST") && corsErrors.length >= 2)) {
    await new Promise((r) => setTimeout(r, 20));
  }
  check(answers.some((a) => a.method === "POST" && a.status === 403),
        `the refused POST was answered 403 (seen ${JSON.stringify(answers.list())})`);
  check(!answers.some((a) => a.method === "POST" && a.status !== 403), "no other POST answer reached the other origin");
  check(corsErrors.length >= 2, `the browser recorded CORS errors (${corsErrors.join(",")})`);
  check(readOr(info.env_path, "") === env, ".env unchanged by the other origin");
  check(readOr(info.queue_path, "") === queue, "queue unchanged by the other origin");
  check(!hostLog.includes("sandbox-secret") && !hostLog.includes("other-secret"), "no secret in the bridge's log");
} catch (e) {
  failures.push(String(e && e.stack || e));
  console.error(e);
} finally {
  if (browser) await browser.close();
  host.stdin.end();
  await new Promise((resolve) => { if (host.exitCode !== null) resolve(); else host.once("exit", resolve); });
}

if (failures.length) {
  console.log(`${failures.length} check(s) failed`);
  console.log("--- bridge log ---\n" + hostLog);
  process.exit(1);
}
console.log("browser bridge test passed");
