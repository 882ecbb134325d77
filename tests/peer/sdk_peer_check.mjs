// Peer check of the exchange simulator: the public npm SDK signs and sends its requests its own
// way (its own query encoding, JSON bodies, headers and receive window); every call must come
// back with retCode 0 and the shapes the runner reads.
// Usage: node sdk_peer_check.mjs <path of sim_peer_host>. Exit 77 (skip) without npm or the registry.

import { spawn, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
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

function loadSdk() {
  if (!existsSync(join(here, "node_modules", "bybit-api"))) {
    const npm = spawnSync("npm", ["install", "--no-audit", "--no-fund", "--no-save", "--prefix", here, "bybit-api"], {
      cwd: here, encoding: "utf8", timeout: 180000,
    });
    if (npm.error || npm.status !== 0) {
      skip(`npm install bybit-api failed: ${npm.error || npm.stderr}`);
    }
  }
  const require = createRequire(join(here, "package.json"));
  return require("bybit-api");
}

const failures = [];
let passed = 0;
function check(condition, what) {
  console.log(`${condition ? "ok  " : "FAIL"} ${what}`);
  if (condition) passed += 1;
  else failures.push(what);
}

async function startHost(path) {
  const host = spawn(path, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: host.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("sim_peer_host did not report its address")), 15000);
    lines.once("line", (line) => {
      clearTimeout(timer);
      const match = /^exchange (http:\/\/127\.0\.0\.1:\d+)$/.exec(line.trim());
      if (match) resolve(match[1]);
      else reject(new Error(`unexpected first line: ${line}`));
    });
    host.once("exit", (code) => reject(new Error(`sim_peer_host exited early (${code})`)));
  });
  return { host, url };
}

async function call(what, fn, verify) {
  try {
    const answer = await fn();
    const ok = answer && answer.retCode === 0;
    check(ok, `${what}: retCode=${answer && answer.retCode} retMsg=${answer && answer.retMsg}`);
    if (ok && verify) verify(answer.result);
    return answer;
  } catch (error) {
    check(false, `${what}: ${error && (error.message || JSON.stringify(error))}`);
    return null;
  }
}

async function exercise(client, label) {
  await call(`${label} tickers`, () => client.getTickers({ category: "linear", symbol: "BTCUSDT" }), (r) => {
    const row = r.list[0];
    check(row.symbol === "BTCUSDT" && Number(row.lastPrice) > 0 && Number(row.markPrice) > 0 &&
          Number(row.indexPrice) > 0 && Number(row.bid1Price) < Number(row.ask1Price), `${label} ticker row`);
  });
  await call(`${label} kline`, () => client.getKline({ category: "linear", symbol: "ETHUSDT", interval: "15", limit: 200 }),
    (r) => {
      check(r.list.length === 200 && r.list[0].length === 7 && Number(r.list[0][0]) > Number(r.list[1][0]),
            `${label} kline rows: 200, 7 fields, newest first`);
    });
  await call(`${label} wallet balance`, () => client.getWalletBalance({ accountType: "UNIFIED", coin: "USDT" }), (r) => {
    check(Number(r.list[0].coin[0].walletBalance) > 0, `${label} USDT balance`);
  });
  await call(`${label} set leverage`,
    () => client.setLeverage({ category: "linear", symbol: "BTCUSDT", buyLeverage: label === "default" ? "5" : "6",
                               sellLeverage: label === "default" ? "5" : "6" }));
  const order = await call(`${label} market order`,
    () => client.submitOrder({ category: "linear", symbol: "BTCUSDT", side: "Buy", orderType: "Market", qty: "0.01" }));
  await call(`${label} positions`, () => client.getPositionInfo({ category: "linear", symbol: "BTCUSDT" }), (r) => {
    check(r.list[0].side === "Buy" && Number(r.list[0].size) > 0, `${label} position opened by the order`);
  });
  if (order && order.result) {
    await call(`${label} order history`,
      () => client.getHistoricOrders({ category: "linear", symbol: "BTCUSDT", orderId: order.result.orderId }),
      (r) => check(r.list[0] && r.list[0].orderStatus === "Filled", `${label} order filled`));
  }
  await call(`${label} spot order`,
    () => client.submitOrder({ category: "spot", symbol: "BTCUSDT", side: "Buy", orderType: "Market", qty: "0.0002",
                               marketUnit: "baseCoin", isLeverage: 0 }));
}

const hostPath = process.argv[2];
if (!hostPath || !existsSync(hostPath)) {
  console.error("usage: node sdk_peer_check.mjs <sim_peer_host>");
  process.exit(2);
}

const sdk = loadSdk();
const { host, url } = await startHost(hostPath);
try {
  const key = "sandbox-key";
  const secret = "sandbox-secret";
  // The SDK's defaults (5000 ms window, no time sync), then with its time sync and a wide window.
  await exercise(new sdk.RestClientV5({ key, secret, baseUrl: url }), "default");
  await exercise(new sdk.RestClientV5({ key, secret, baseUrl: url, enable_time_sync: true, recv_window: 60000 }), "synced");
  const wrong = await new sdk.RestClientV5({ key: "someone-else", secret, baseUrl: url })
    .getWalletBalance({ accountType: "UNIFIED" }).catch((e) => e);
  check(wrong && wrong.code === 401 && wrong.body && wrong.body.retCode === 10003,
    `unknown key refused with HTTP 401 and 10003 (got ${wrong && wrong.code} ${wrong && wrong.body && wrong.body.retCode})`);
} finally {
  host.stdin.end();
  host.kill();
}

console.log(`${passed} passed, ${failures.length} failed`);
process.exit(failures.length === 0 ? 0 : 1);
