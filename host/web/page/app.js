// The live page of bisshost: ten strip charts (uPlot), the table of current
// values, the run's counters and the control buttons. Rows come over the
// WebSocket in batches; the server formats the table's values with the
// terminal view's rounding, so the page shows exactly what the view shows.
"use strict";

const CARDS = 2, CHANNELS = 5, N = CARDS * CHANNELS;
// The plot's colours: the angle line, the validity band, gap marks.
const LINE = "#1a4dcc", VALID = "#33b333", FLAGGED = "#d91a1a", STOOD = "#f28c1a", GAP = "rgba(102,102,102,0.6)";
const token = new URLSearchParams(location.search).get("token") || "";
const $ = (id) => document.getElementById(id);

let windowSeconds = 10;
let latestTime = 0;
let ended = false;
// Per channel: x (host time, s), y (angle, null where a wrap breaks the
// line), and the row's validity (0 valid, 1 flagged, 2 time stood still).
const xs = [], ys = [], vs = [];
// Gaps: [start, end] in host time, one per row that followed missed ticks.
const gaps = [];
const charts = [];
let dirty = false;
const counters = { messages: 0, draws: 0, since: performance.now(), skipped: 0 };

function bandColour(v) { return v === 1 ? FLAGGED : v === 2 ? STOOD : VALID; }

// Validity band under each strip and grey marks at gaps, as in the PNG plot.
function drawMarks(u, ch) {
  const ctx = u.ctx, b = u.bbox, x = xs[ch], v = vs[ch];
  const bandTop = b.top + b.height - 4 * devicePixelRatio;
  ctx.save();
  let runStart = -1, runValue = -1;
  const flush = (end) => {
    if (runStart < 0) return;
    const x0 = Math.max(u.valToPos(x[runStart], "x", true), b.left);
    const x1 = Math.min(u.valToPos(end, "x", true), b.left + b.width);
    if (x1 > x0) { ctx.fillStyle = bandColour(runValue); ctx.fillRect(x0, bandTop, Math.max(x1 - x0, 1), 4 * devicePixelRatio); }
  };
  for (let i = 0; i < x.length; i++) {
    if (v[i] === null) continue;
    if (v[i] !== runValue) { flush(x[i]); runStart = i; runValue = v[i]; }
  }
  if (x.length) flush(x[x.length - 1]);
  ctx.fillStyle = GAP;
  for (const [g0, g1] of gaps) {
    const p0 = u.valToPos(g0, "x", true), p1 = u.valToPos(g1, "x", true);
    if (p1 < b.left || p0 > b.left + b.width) continue;
    ctx.fillRect(Math.max(p0, b.left), b.top, Math.max(p1 - p0, devicePixelRatio), b.height);
  }
  ctx.restore();
}

function makeCharts() {
  const holder = $("charts");
  const width = Math.max(holder.clientWidth, 520);
  for (let ch = 0; ch < N; ch++) {
    xs.push([]); ys.push([]); vs.push([]);
    const card = Math.floor(ch / CHANNELS), k = ch % CHANNELS;
    const strip = document.createElement("div");
    strip.className = "strip";
    strip.id = `chart-${card}-${k}`;
    const label = document.createElement("span");
    label.className = "label";
    label.textContent = `card ${card} ch ${k}`;
    strip.appendChild(label);
    holder.appendChild(strip);
    const opts = {
      width, height: 92,
      legend: { show: false },
      cursor: { show: false },
      scales: { x: { time: true }, y: { range: [-80, 370] } },
      axes: [
        { size: 22, font: "10px system-ui", ticks: { size: 3 } },
        { size: 50, font: "10px system-ui", splits: () => [0, 180, 360], values: (u, s) => s.map((v) => v + "\u00b0") },
      ],
      series: [{}, { stroke: LINE, width: 1.5, spanGaps: false, points: { show: false } }],
      hooks: { draw: [(u) => drawMarks(u, ch)] },
    };
    charts.push(new uPlot(opts, [xs[ch], ys[ch]], strip));
  }
}

function makeTable() {
  const body = document.querySelector("#values tbody");
  for (let card = 0; card < CARDS; card++) {
    for (let k = 0; k < CHANNELS; k++) {
      const tr = document.createElement("tr");
      tr.innerHTML = `<td>${card}</td><td>${k}</td><td id="angle-${card}-${k}"></td><td id="time-${card}-${k}"></td>` +
        `<td id="flag-${card}-${k}"></td><td id="age-${card}-${k}"></td><td id="stale-${card}-${k}"></td>` +
        `<td id="invalid-${card}-${k}"></td>`;
      body.appendChild(tr);
    }
  }
}

function ageText(ms) { return ms < 1000 ? ms.toFixed(1) + " ms" : (ms / 1000).toFixed(2) + " s"; }

// The process's timing figures, when it publishes them.
function timingText(t) {
  if (!t) return "";
  const us = (ns) => (ns / 1000).toFixed(0);
  const p = (v) => (v === null || v === undefined ? "-" : v >= t.overflow_from_us ? ">=" + v : String(v));
  return `timer: ${t.ticks} ticks, ${t.overruns} overruns, latency p50 ${p(t.p50_us)} \u00b5s, ` +
    `p99 ${p(t.p99_us)} \u00b5s, p99.9 ${p(t.p999_us)} \u00b5s, max ${us(t.max_latency_ns)} \u00b5s; ` +
    `${t.policy} ${t.priority}` + (t.cpu >= 0 ? ` on CPU ${t.cpu}` : "");
}

function showStatus(s) {
  $("block").textContent = s.block + (s.machine ? ` on machine ${s.machine}` : "") + (s.pid ? ` (bissacq pid ${s.pid})` : "");
  const length = s.seconds > 0 ? ` of ${s.seconds.toFixed(0)} s` : "";
  $("state").textContent = `${s.ended ? "ended" : s.watching ? "watching" : "running"} ${s.elapsed.toFixed(1)} s${length}` +
    `  \u00b7  rate ${s.rate.toFixed(1)} ticks/s` + (s.record ? `  \u00b7  recording ${s.record}: ${s.recorded} rows` : "");
  $("counts").innerHTML = `seen <b id="seen">${s.seen}</b>  \u00b7  gaps <b id="gaps">${s.gaps}</b> ` +
    `(<span id="missed">${s.missed}</span> ticks missed; reader away in ${s.reader_gaps})`;
  $("timing").textContent = timingText(s.timing);
  const check = $("check");
  check.setAttribute("aria-pressed", s.check ? "true" : "false");
  check.textContent = "Zero-angle check: " + (s.check ? "ON" : "off");
  for (const c of s.channels) {
    const id = `${c.card}-${c.ch}`;
    $("angle-" + id).textContent = c.angle;
    $("time-" + id).textContent = c.time;
    $("flag-" + id).textContent = c.flag;
    $("age-" + id).textContent = ageText(c.age_ms);
    $("stale-" + id).textContent = c.stale ? "STALE" : "";
    $("stale-" + id).className = c.stale ? "stale" : "";
    $("invalid-" + id).textContent = c.invalid;
  }
  if (s.ended && !ended) {
    ended = true;
    const end = $("end");
    end.hidden = false;
    end.textContent = "bissacq " + s.end_text;
    end.dataset.exitCode = s.exit_code === null ? "" : String(s.exit_code);
    if (s.exit_code !== null && s.exit_code !== 0) end.classList.add("failed");
    for (const id of ["snapshot", "check", "stop"]) $(id).disabled = true;
  }
}

// Appends a batch: rows are [sample, missed, host_time, ten angles, validity mask].
function addRows(rows) {
  for (const r of rows) {
    const t = r[2], mask = r[13];
    if (r[1] > 0) gaps.push([t - r[1] * 0.001, t]);
    for (let ch = 0; ch < N; ch++) {
      const a = r[3 + ch], x = xs[ch], y = ys[ch];
      // A wrap (360 to 0, or back) breaks the line: a point without a value between.
      const last = y.length ? y[y.length - 1] : null;
      if (last !== null && a !== null && Math.abs(a - last) > 180) {
        x.push((x[x.length - 1] + t) / 2); y.push(null); vs[ch].push(null);
      }
      x.push(t); y.push(a);
      vs[ch].push(mask & (1 << ch) ? (ch < CHANNELS ? 1 : 2) : 0);
    }
    latestTime = t;
  }
  if (rows.length) dirty = true;
}

// Drops what left the window (in chunks, so that a shift is rare).
function trim() {
  const from = latestTime - windowSeconds - 1;
  for (let ch = 0; ch < N; ch++) {
    const x = xs[ch];
    let i = 0;
    while (i < x.length && x[i] < from) i++;
    if (i > 2000 || (i > 0 && i === x.length)) { x.splice(0, i); ys[ch].splice(0, i); vs[ch].splice(0, i); }
  }
  while (gaps.length && gaps[0][1] < from) gaps.shift();
}

function draw() {
  if (!dirty) return;
  dirty = false;
  trim();
  for (let ch = 0; ch < N; ch++) {
    const u = charts[ch];
    u.batch(() => {
      u.setData([xs[ch], ys[ch]], false);
      u.setScale("x", { min: latestTime - windowSeconds, max: latestTime });
    });
  }
  counters.draws++;
}

function showPageRate() {
  const now = performance.now(), dt = (now - counters.since) / 1000;
  if (dt < 1) return;
  $("page-rate").textContent = `page: ${(counters.messages / dt).toFixed(1)} messages/s, ` +
    `${(counters.draws / dt).toFixed(1)} draws/s, rows skipped as this page fell behind: ${counters.skipped}`;
  counters.messages = 0; counters.draws = 0; counters.since = now;
}

let retry = 500;
function connect() {
  const url = `ws://${location.host}/ws` + (token ? `?token=${encodeURIComponent(token)}` : "");
  const ws = new WebSocket(url);
  ws.onopen = () => { retry = 500; $("message").textContent = ""; };
  ws.onmessage = (event) => {
    const m = JSON.parse(event.data);
    if (m.type !== "batch") return;
    counters.messages++;
    counters.skipped = m.skipped_total;
    addRows(m.rows);
    showStatus(m.status);
  };
  ws.onclose = () => {
    if (ended) { $("state").textContent += "  \u00b7  bisshost has ended"; return; }
    $("message").textContent = "connection lost; trying again";
    setTimeout(connect, retry);
    retry = Math.min(retry * 2, 5000);
  };
}

async function act(path, body) {
  $("message").textContent = "";
  try {
    const headers = { "Content-Type": "application/json" };
    if (token) headers["X-Bisshost-Token"] = token;
    const r = await fetch(path, { method: "POST", headers, body: JSON.stringify(body) });
    if (!r.ok) $("message").textContent = (await r.json()).error || `error ${r.status}`;
  } catch (e) {
    $("message").textContent = String(e);
  }
}

makeTable();
makeCharts();
$("snapshot").onclick = () => act("/api/snapshot", {});
$("check").onclick = () => act("/api/check", { on: $("check").getAttribute("aria-pressed") !== "true" });
$("stop").onclick = () => act("/api/stop", {});
$("window").onchange = (e) => { windowSeconds = Number(e.target.value); dirty = true; };
setInterval(draw, 100);
setInterval(showPageRate, 1000);
connect();
