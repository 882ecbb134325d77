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

const PAD = { left: 8, right: 86, top: 22, bottom: 24 };
const TAG_H = 16;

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

// Decimals of a price step (0.1 -> 1, 0.01 -> 2, 5 -> 0).
export function tickDecimals(tick) {
  if (!(tick > 0)) return null;
  for (let d = 0; d <= 10; d++) {
    if (Math.abs(Math.round(tick * 10 ** d) - tick * 10 ** d) < 1e-9) return d;
  }
  return 10;
}

export function formatPrice(p, tick) {
  const d = tickDecimals(tick);
  if (d != null) return p.toFixed(d);
  const abs = Math.abs(p);
  const decimals = abs >= 1000 ? 1 : abs >= 10 ? 2 : 4;
  return p.toFixed(decimals);
}

// Axis prices between lo and hi: a 1-2-5 step that is a whole number of ticks, so every label
// is a price the instrument can trade at.
export function axisTicks(lo, hi, tick, count = 5) {
  const raw = (hi - lo) / count;
  if (!(raw > 0)) return [];
  const mag = 10 ** Math.floor(Math.log10(raw));
  let step = [1, 2, 5, 10].map((m) => m * mag).find((v) => v >= raw) ?? 10 * mag;
  if (tick > 0) step = Math.max(tick, Math.round(step / tick) * tick);
  const out = [];
  for (let v = Math.ceil(lo / step) * step; v <= hi + 1e-9 && out.length < 50; v += step) {
    out.push(tick > 0 ? Math.round(v / tick) * tick : v);
  }
  return out;
}

function formatTime(ms, spanMs) {
  const d = new Date(ms);
  const pad = (n) => String(n).padStart(2, "0");
  if (spanMs >= 86_400_000) return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function formatCandleTime(ms) {
  const d = new Date(ms);
  const pad = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// Where candle i and price p land on a plot of this size. The scale fits the candles (and what
// is marked on them); levels beyond it are pinned at its edge rather than squeezing the candles.
export function makeScales(width, height, candles, extraPrices) {
  const [lo, hi] = priceRange(candles, extraPrices);
  const plotW = Math.max(1, width - PAD.left - PAD.right);
  const plotH = Math.max(1, height - PAD.top - PAD.bottom);
  const slot = plotW / Math.max(1, candles.length);
  return {
    lo, hi, slot,
    x: (i) => PAD.left + slot * (i + 0.5),
    y: (p) => PAD.top + (hi - p) / (hi - lo) * plotH,
    index: (x) => Math.floor((x - PAD.left) / slot),
    plotTop: PAD.top,
    plotRight: PAD.left + plotW,
    plotBottom: PAD.top + plotH,
  };
}

function drawGrid(ctx, s, candles, tick, tags) {
  ctx.strokeStyle = COLORS.grid;
  ctx.fillStyle = COLORS.axis;
  ctx.lineWidth = 1;
  ctx.font = "11px sans-serif";
  ctx.textBaseline = "middle";
  const labels = [];
  for (const p of axisTicks(s.lo, s.hi, tick)) {
    const y = Math.round(s.y(p)) + 0.5;
    ctx.beginPath();
    ctx.moveTo(PAD.left, y);
    ctx.lineTo(s.plotRight, y);
    ctx.stroke();
    // An axis label under a price tag would be unreadable: the tag wins.
    if (tags.some((t) => Math.abs(t - y) < TAG_H)) continue;
    const text = formatPrice(p, tick);
    ctx.fillText(text, s.plotRight + 6, y);
    labels.push({ price: p, text, y });
  }
  const span = candleSpan(candles);
  const every = Math.max(1, Math.ceil(candles.length / 6));
  ctx.textBaseline = "top";
  ctx.textAlign = "center";
  for (let i = 0; i < candles.length; i += every) {
    ctx.fillText(formatTime(candles[i][0], span), s.x(i), s.plotBottom + 6);
  }
  ctx.textAlign = "left";
  return labels;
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

// A dashed line at the level's price, or at the plot's edge with an arrow when the price lies
// beyond the scale; its tag sits at tagY on the axis.
function drawLevel(ctx, s, level, color, tick) {
  const raw = s.y(level.price);
  const above = raw < s.plotTop;
  const below = raw > s.plotBottom;
  const y = Math.round(Math.min(s.plotBottom, Math.max(s.plotTop, raw))) + 0.5;
  ctx.save();
  ctx.strokeStyle = color;
  ctx.setLineDash(above || below ? [2, 4] : [6, 4]);
  ctx.lineWidth = 1.5;
  ctx.beginPath();
  ctx.moveTo(PAD.left, y);
  ctx.lineTo(s.plotRight, y);
  ctx.stroke();
  ctx.restore();
  const arrow = above ? "▲ " : below ? "▼ " : "";
  const text = `${arrow}${level.label ? `${level.label} ` : ""}${formatPrice(level.price, tick)}`.trim();
  return { y, pinned: above ? "top" : below ? "bottom" : null, text };
}

function drawTag(ctx, s, tagY, color, text) {
  ctx.fillStyle = color;
  ctx.fillRect(s.plotRight + 1, tagY - TAG_H / 2, PAD.right - 2, TAG_H);
  ctx.fillStyle = COLORS.background;
  ctx.textBaseline = "middle";
  ctx.font = "bold 10px sans-serif";
  ctx.fillText(text, s.plotRight + 4, tagY);
}

// Tags keep their line's height unless another tag is there: then the later one steps aside,
// the last price first of all, so no tag covers another's label.
export function placeTags(wanted, top, bottom) {
  const placed = [];
  for (const y of wanted) {
    let t = Math.min(bottom, Math.max(top, y));
    for (let k = 0; k < 8 && placed.some((p) => Math.abs(p - t) < TAG_H); k++) {
      const clash = placed.find((p) => Math.abs(p - t) < TAG_H);
      t = t <= clash ? clash - TAG_H : clash + TAG_H;
      if (t < top || t > bottom) t = t < top ? clash + TAG_H : clash - TAG_H;
    }
    placed.push(t);
  }
  return placed;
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
  const tick = model.tick;
  const s = makeScales(width, height, candles, placed.map((m) => m.price));

  const last = candles[candles.length - 1][4];
  const lines = [{ price: last, label: "", color: COLORS.last }, ...levels.map((l) => ({ ...l, color: COLORS[l.kind] || COLORS.axis }))];
  const lineY = lines.map((l) => Math.min(s.plotBottom, Math.max(s.plotTop, s.y(l.price))));
  // The levels' tags are placed first; the last price moves if it would cover one of them.
  const order = [...lines.keys()].slice(1).concat([0]);
  const tagYs = placeTags(order.map((k) => lineY[k]), s.plotTop, s.plotBottom);
  const tagOf = new Map(order.map((k, n) => [k, tagYs[n]]));

  drawn.axis = drawGrid(ctx, s, candles, tick, tagYs);
  drawCandles(ctx, s, candles);
  lines.forEach((l, k) => {
    const d = drawLevel(ctx, s, l, l.color, tick);
    drawTag(ctx, s, tagOf.get(k), l.color, d.text);
    const out = { ...l, y: d.y, tagY: tagOf.get(k), pinned: d.pinned, text: d.text };
    delete out.color;
    if (k === 0) drawn.last = { price: last, y: d.y, tagY: tagOf.get(k), text: d.text };
    else drawn.levels.push(out);
  });
  drawn.scale = { lo: s.lo, hi: s.hi, top: s.plotTop, bottom: s.plotBottom };
  for (const m of placed) {
    const x = Math.round(s.x(m.index));
    const y = s.y(m.price);
    drawMarker(ctx, x, y, m.kind);
    const c = markerCenter(m.kind, x, y);
    drawn.markers.push({ kind: m.kind, label: m.label, time: m.time, price: m.price, x: c.x, y: c.y });
  }
  if (model.hover) drawn.hover = drawCrosshair(ctx, s, candles, model.hover, tick);
  return drawn;
}

// Lines through the pointer, and the candle under it: its time, open, high, low and close.
function drawCrosshair(ctx, s, candles, hover, tick) {
  if (hover.x < PAD.left || hover.x > s.plotRight || hover.y < s.plotTop || hover.y > s.plotBottom) return null;
  const i = Math.max(0, Math.min(candles.length - 1, s.index(hover.x)));
  const [t, o, h, l, c] = candles[i];
  ctx.save();
  ctx.strokeStyle = COLORS.axis;
  ctx.setLineDash([3, 3]);
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(Math.round(s.x(i)) + 0.5, s.plotTop);
  ctx.lineTo(Math.round(s.x(i)) + 0.5, s.plotBottom);
  ctx.moveTo(PAD.left, Math.round(hover.y) + 0.5);
  ctx.lineTo(s.plotRight, Math.round(hover.y) + 0.5);
  ctx.stroke();
  ctx.restore();
  const f = (p) => formatPrice(p, tick);
  const text = `${formatCandleTime(t)}  O ${f(o)}  H ${f(h)}  L ${f(l)}  C ${f(c)}`;
  ctx.font = "12px sans-serif";
  const w = ctx.measureText(text).width + 12;
  ctx.fillStyle = "rgba(15, 23, 32, 0.9)";
  ctx.fillRect(s.plotRight - w, 2, w, 18);
  ctx.fillStyle = COLORS.last;
  ctx.textBaseline = "top";
  ctx.fillText(text, s.plotRight - w + 6, 5);
  const price = s.hi - (hover.y - s.plotTop) / (s.plotBottom - s.plotTop) * (s.hi - s.lo);
  drawTag(ctx, s, hover.y, COLORS.axis, f(price));
  return { index: i, text, price };
}
