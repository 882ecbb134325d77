// Candle chart on a canvas: candles, the last price, take-profit / stop-loss lines and trade
// markers. Drawing is a pure function of the model, and it reports where it put each marker so
// callers (and tests) can see what the user sees.

export const COLORS = {
  background: "#0f1720",
  grid: "#223041",
  axis: "#8da2b8",
  up: "#26a69a",
  down: "#ef5350",
  last: "#e0e6ed",
  tp: "#43d17a",
  sl: "#ff6b6b",
  long: "#3fa9ff",
  short: "#ffa23f",
  close: "#c77dff",
};

const PAD = { left: 8, right: 78, top: 22, bottom: 24 };

// Candles are [start_ms, open, high, low, close], oldest first.
export function candleSpan(candles) {
  if (candles.length >= 2) return candles[candles.length - 1][0] - candles[candles.length - 2][0];
  return 60_000;
}

// Index of the candle holding time t, or -1 when t lies before the first one. Times after the
// newest candle belong to it: that candle is still forming.
export function candleIndexAt(candles, t) {
  if (!candles.length || t < candles[0][0]) return -1;
  let lo = 0;
  let hi = candles.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (candles[mid][0] <= t) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

function priceRange(candles, extra) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const c of candles) {
    lo = Math.min(lo, c[3]);
    hi = Math.max(hi, c[2]);
  }
  for (const p of extra) {
    if (Number.isFinite(p)) {
      lo = Math.min(lo, p);
      hi = Math.max(hi, p);
    }
  }
  if (!Number.isFinite(lo)) return [0, 1];
  const pad = (hi - lo) * 0.06 || Math.abs(hi) * 0.001 || 1;
  return [lo - pad, hi + pad];
}

export function formatPrice(p) {
  const abs = Math.abs(p);
  const decimals = abs >= 1000 ? 1 : abs >= 10 ? 2 : 4;
  return p.toFixed(decimals);
}

function formatTime(ms, spanMs) {
  const d = new Date(ms);
  const pad = (n) => String(n).padStart(2, "0");
  if (spanMs >= 86_400_000) return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// Where candle i and price p land on a plot of this size.
export function makeScales(width, height, candles, extraPrices) {
  const [lo, hi] = priceRange(candles, extraPrices);
  const plotW = Math.max(1, width - PAD.left - PAD.right);
  const plotH = Math.max(1, height - PAD.top - PAD.bottom);
  const slot = plotW / Math.max(1, candles.length);
  return {
    lo, hi, slot,
    x: (i) => PAD.left + slot * (i + 0.5),
    y: (p) => PAD.top + (hi - p) / (hi - lo) * plotH,
    plotRight: PAD.left + plotW,
    plotBottom: PAD.top + plotH,
  };
}

function drawGrid(ctx, s, candles) {
  ctx.strokeStyle = COLORS.grid;
  ctx.fillStyle = COLORS.axis;
  ctx.lineWidth = 1;
  ctx.font = "11px sans-serif";
  ctx.textBaseline = "middle";
  for (let k = 0; k <= 4; k++) {
    const p = s.lo + (s.hi - s.lo) * (k / 4);
    const y = Math.round(s.y(p)) + 0.5;
    ctx.beginPath();
    ctx.moveTo(PAD.left, y);
    ctx.lineTo(s.plotRight, y);
    ctx.stroke();
    ctx.fillText(formatPrice(p), s.plotRight + 6, y);
  }
  const span = candleSpan(candles);
  const every = Math.max(1, Math.ceil(candles.length / 6));
  ctx.textBaseline = "top";
  ctx.textAlign = "center";
  for (let i = 0; i < candles.length; i += every) {
    ctx.fillText(formatTime(candles[i][0], span), s.x(i), s.plotBottom + 6);
  }
  ctx.textAlign = "left";
}

function drawCandles(ctx, s, candles) {
  const body = Math.max(1, Math.floor(s.slot * 0.7));
  candles.forEach((c, i) => {
    const [, open, high, low, close] = c;
    const color = close >= open ? COLORS.up : COLORS.down;
    const x = Math.round(s.x(i));
    ctx.strokeStyle = color;
    ctx.fillStyle = color;
    ctx.beginPath();
    ctx.moveTo(x + 0.5, s.y(high));
    ctx.lineTo(x + 0.5, s.y(low));
    ctx.stroke();
    const top = s.y(Math.max(open, close));
    const h = Math.max(1, s.y(Math.min(open, close)) - top);
    ctx.fillRect(x - Math.floor(body / 2), top, body, h);
  });
}

function drawLevel(ctx, s, price, color, label) {
  const y = Math.round(s.y(price)) + 0.5;
  ctx.save();
  ctx.strokeStyle = color;
  ctx.setLineDash([6, 4]);
  ctx.lineWidth = 1.5;
  ctx.beginPath();
  ctx.moveTo(PAD.left, y);
  ctx.lineTo(s.plotRight, y);
  ctx.stroke();
  ctx.restore();
  ctx.fillStyle = color;
  ctx.fillRect(s.plotRight + 1, y - 8, PAD.right - 2, 16);
  ctx.fillStyle = COLORS.background;
  ctx.textBaseline = "middle";
  ctx.font = "bold 10px sans-serif";
  ctx.fillText(`${label} ${formatPrice(price)}`, s.plotRight + 4, y);
  return y;
}

// Triangles point up for a long entry (below the price), down for a short; a close is a dot.
function drawMarker(ctx, x, y, kind) {
  const size = 7;
  ctx.fillStyle = COLORS[kind] || COLORS.close;
  ctx.strokeStyle = COLORS.background;
  ctx.lineWidth = 1;
  ctx.beginPath();
  if (kind === "long") {
    ctx.moveTo(x, y + 2);
    ctx.lineTo(x - size, y + 2 + size * 1.6);
    ctx.lineTo(x + size, y + 2 + size * 1.6);
  } else if (kind === "short") {
    ctx.moveTo(x, y - 2);
    ctx.lineTo(x - size, y - 2 - size * 1.6);
    ctx.lineTo(x + size, y - 2 - size * 1.6);
  } else {
    ctx.arc(x, y, size - 1, 0, Math.PI * 2);
  }
  ctx.closePath();
  ctx.fill();
  ctx.stroke();
}

// The point inside a marker's shape, for hit tests and pixel checks.
function markerCenter(kind, x, y) {
  if (kind === "long") return { x, y: y + 9 };
  if (kind === "short") return { x, y: y - 9 };
  return { x, y };
}

// model: {title, candles, markers: [{time, price?, kind, label}], levels: [{price, kind, label}]}
// Returns what was drawn: the markers with their centres in canvas pixels, and the levels.
export function drawChart(canvas, model) {
  const ratio = globalThis.devicePixelRatio || 1;
  const width = canvas.clientWidth || canvas.width;
  const height = canvas.clientHeight || canvas.height;
  if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
  }
  const ctx = canvas.getContext("2d");
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.fillStyle = COLORS.background;
  ctx.fillRect(0, 0, width, height);

  const candles = model.candles || [];
  const drawn = { markers: [], levels: [], width, height, ratio };
  ctx.fillStyle = COLORS.axis;
  ctx.font = "12px sans-serif";
  ctx.textBaseline = "top";
  ctx.fillText(model.title || "", PAD.left, 4);
  if (!candles.length) {
    ctx.fillText(model.empty || "No candles", PAD.left, height / 2);
    return drawn;
  }

  const placed = [];
  for (const m of model.markers || []) {
    const i = candleIndexAt(candles, m.time);
    if (i < 0) continue;
    const price = Number.isFinite(m.price) ? m.price : candles[i][4];
    placed.push({ ...m, index: i, price });
  }
  const levels = (model.levels || []).filter((l) => Number.isFinite(l.price) && l.price > 0);
  const s = makeScales(width, height, candles,
                       [...placed.map((m) => m.price), ...levels.map((l) => l.price)]);

  drawGrid(ctx, s, candles);
  drawCandles(ctx, s, candles);
  const last = candles[candles.length - 1][4];
  drawn.last = { price: last, y: drawLevel(ctx, s, last, COLORS.last, "") };
  for (const l of levels) {
    drawn.levels.push({ ...l, y: drawLevel(ctx, s, l.price, COLORS[l.kind] || COLORS.axis, l.label) });
  }
  for (const m of placed) {
    const x = Math.round(s.x(m.index));
    const y = s.y(m.price);
    drawMarker(ctx, x, y, m.kind);
    const c = markerCenter(m.kind, x, y);
    drawn.markers.push({ kind: m.kind, label: m.label, time: m.time, price: m.price, x: c.x, y: c.y });
  }
  return drawn;
}
