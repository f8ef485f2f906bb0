#include "apps/vhfhost/status/StatusPage.h"

namespace vhfhost {

// Every value is put into the page as text (textContent), never as markup.
const std::string_view kStatusPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>vhfhost status</title>
<style>
  :root { --ok: #1b7f3b; --warn: #b26b00; --bad: #c62828; --muted: #667; --line: #dde; }
  body { font: 14px/1.4 system-ui, sans-serif; margin: 0; color: #222; background: #f6f7fa; }
  header { background: #243447; color: #fff; padding: 10px 18px; display: flex;
           align-items: baseline; gap: 18px; }
  header h1 { font-size: 18px; margin: 0; }
  header .meta { color: #cfd8e3; font-size: 13px; }
  main { padding: 12px 18px; }
  section { background: #fff; border: 1px solid var(--line); border-radius: 6px;
            margin-bottom: 14px; padding: 8px 12px; }
  h2 { font-size: 15px; margin: 4px 0 8px; }
  table { border-collapse: collapse; width: 100%; }
  th, td { text-align: left; padding: 3px 8px; border-bottom: 1px solid var(--line);
           white-space: nowrap; }
  th { font-weight: 600; color: var(--muted); font-size: 12px; }
  td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
  td.hex { font-family: ui-monospace, monospace; font-size: 12px; color: #445;
           max-width: 420px; overflow: hidden; text-overflow: ellipsis; }
  .pill { display: inline-block; padding: 0 8px; border-radius: 9px; color: #fff;
          font-size: 12px; }
  .pill.ok { background: var(--ok); } .pill.bad { background: var(--bad); }
  .pill.warn { background: var(--warn); } .pill.idle { background: #889; }
  tr.bad td { background: #fdecea; } tr.warn td { background: #fff4e0; }
  #error { display: none; background: var(--bad); color: #fff; padding: 6px 18px; }
  #error.shown { display: block; }
  svg.spark { vertical-align: middle; }
  svg.spark polyline { fill: none; stroke: #2f6db5; stroke-width: 1.5; }
  .empty { color: var(--muted); font-style: italic; }
</style>
</head>
<body>
<header>
  <h1>vhfhost</h1>
  <span class="meta">clock <span id="now">&ndash;</span></span>
  <span class="meta" id="zone">times in the host's zone</span>
  <span class="meta">up <span id="uptime">&ndash;</span></span>
  <span class="meta" id="updated" data-count="0">waiting for /status</span>
</header>
<div id="error"></div>
<main>
<section>
  <h2>Channels</h2>
  <table id="channels">
    <thead><tr><th>ch</th><th>name</th><th>port</th><th>state</th><th class="num">opens</th>
      <th class="num">losses</th><th class="num">rx bytes</th><th class="num">rx B/s</th>
      <th class="num">frames</th><th class="num">frames/s</th><th>frames per minute</th>
      <th class="num">last frame</th>
      <th class="num">commands q/w/f/wait</th><th class="num">wake-ups</th>
      <th class="num">relay</th></tr></thead>
    <tbody></tbody>
  </table>
</section>
<section>
  <h2>Stations</h2>
  <table id="stations">
    <thead><tr><th>ch</th><th>station</th><th>known as</th><th class="num">frames</th>
      <th>last frame</th>
      <th class="num">ago</th><th class="num">interval</th><th>radio</th>
      <th class="num">commands waiting</th></tr></thead>
    <tbody></tbody>
  </table>
</section>
<section>
  <h2>Rejected bytes</h2>
  <table id="rejects">
    <thead><tr><th>protocol</th><th>channel</th><th class="num">no sync</th>
      <th class="num">bad length</th><th class="num">bad CRC</th><th class="num">bad format</th>
      <th class="num">total</th><th class="num">per second</th></tr></thead>
    <tbody></tbody>
  </table>
</section>
<section>
  <h2>Last decoded frames</h2>
  <table id="recent">
    <thead><tr><th>time</th><th>ch</th><th>protocol</th><th>kind</th><th>station</th>
      <th class="num">items</th><th class="num">bytes</th><th>hex</th></tr></thead>
    <tbody></tbody>
  </table>
</section>
</main>
<script>
"use strict";
const POLL_MS = 1500;
let previous = null;
let updates = 0;

function cell(row, text, cls, field) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  if (field) td.dataset.field = field;
  row.appendChild(td);
  return td;
}

function pill(row, text, kind, field) {
  const td = cell(row, "", "", field);
  const span = document.createElement("span");
  span.className = "pill " + kind;
  span.textContent = text;
  td.appendChild(span);
  td.dataset.value = text;
  return td;
}

function age(seconds) {
  if (seconds === null || seconds === undefined) return "never";
  if (seconds < 120) return seconds + " s";
  if (seconds < 7200) return Math.round(seconds / 60) + " min";
  return Math.round(seconds / 3600) + " h";
}

function sparkline(values) {
  const ns = "http://www.w3.org/2000/svg";
  const w = 120, h = 22;
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("class", "spark");
  svg.setAttribute("width", w);
  svg.setAttribute("height", h);
  const max = Math.max(1, ...values);
  const step = values.length > 1 ? w / (values.length - 1) : w;
  const points = values.map((v, i) =>
    (i * step).toFixed(1) + "," + (h - 2 - (v / max) * (h - 4)).toFixed(1));
  const line = document.createElementNS(ns, "polyline");
  line.setAttribute("points", points.join(" "));
  svg.appendChild(line);
  const title = document.createElementNS(ns, "title");
  title.textContent = "frames per minute, last " + values.length + " minutes (max " + max + ")";
  svg.appendChild(title);
  return svg;
}

function fill(tableId, rows, empty, columns) {
  const body = document.querySelector("#" + tableId + " tbody");
  body.replaceChildren(...rows);
  if (rows.length === 0) {
    const tr = document.createElement("tr");
    const td = cell(tr, empty, "empty");
    td.colSpan = columns;
    body.appendChild(tr);
  }
}

function findPrevious(list, match) {
  return previous ? (previous[list] || []).find(match) : undefined;
}

function render(status) {
  // Rates over the program's own time between two readings.
  const seconds = previous ? status.uptime_seconds - previous.uptime_seconds : 0;
  document.getElementById("now").textContent = status.now;
  // Every time on the page is the host's, as /status writes it; its offset says which zone.
  const offset = /([+-]\d\d:\d\d|Z)$/.exec(status.now);
  document.getElementById("zone").textContent =
      "times in the host's zone, UTC" + (offset && offset[1] !== "Z" ? offset[1] : "");
  document.getElementById("uptime").textContent = age(Math.round(status.uptime_seconds));

  const channelRows = status.channels.map((c) => {
    const tr = document.createElement("tr");
    tr.dataset.channel = c.channel;
    const before = findPrevious("channels", (p) => p.channel === c.channel);
    cell(tr, c.channel, "num");
    cell(tr, c.name);
    cell(tr, c.port);
    pill(tr, c.port_state, c.port_state === "open" ? "ok" : c.port_state === "down" ? "bad" : "idle",
         "port_state");
    cell(tr, c.port_opens, "num", "port_opens");
    cell(tr, c.port_losses, "num", "port_losses");
    cell(tr, c.rx_bytes, "num", "rx_bytes");
    const rate = before && seconds > 0 ? Math.max(0, c.rx_bytes - before.rx_bytes) / seconds : null;
    cell(tr, rate === null ? "\u2013" : rate.toFixed(0), "num", "rx_rate");
    cell(tr, c.frames, "num", "frames");
    const frameRate = before && seconds > 0 ? Math.max(0, c.frames - before.frames) / seconds : null;
    cell(tr, frameRate === null ? "\u2013" : frameRate.toFixed(1), "num", "frame_rate");
    const spark = cell(tr, "", "", "frames_per_minute");
    spark.appendChild(sparkline(c.frames_per_minute));
    cell(tr, age(c.last_frame_age_seconds), "num", "last_frame");
    const k = c.commands;
    cell(tr, k.queued + "/" + k.written + "/" + k.failed + "/" + k.waiting, "num", "commands");
    cell(tr, c.wakeups, "num", "wakeups");
    cell(tr, c.relay_frames + (c.relay_failures ? " (" + c.relay_failures + " failed)" : ""),
         "num", "relay");
    if (c.port_state === "down") tr.className = "bad";
    else if (k.failed > 0 || c.relay_failures > 0) tr.className = "warn";
    return tr;
  });
  fill("channels", channelRows, "no channels", 15);

  const stationRows = [];
  for (const c of status.channels) {
    for (const s of c.stations) {
      const tr = document.createElement("tr");
      tr.dataset.channel = c.channel;
      tr.dataset.station = s.station;
      cell(tr, c.channel, "num");
      cell(tr, s.station, "", "station");
      cell(tr, (s.name ? s.name + ", " : "") + (s.configured ? "configured RTU" : "heard"), "",
           "configured");
      cell(tr, s.frames, "num", "frames");
      cell(tr, s.last_frame || "never", "", "last_frame");
      cell(tr, age(s.last_frame_age_seconds), "num", "age");
      cell(tr, s.interval_seconds === null ? "\u2013" : age(s.interval_seconds), "num");
      if (s.wake === null) cell(tr, "\u2013", "", "wake");
      else pill(tr, s.wake, s.wake === "awake" ? "ok" : s.wake === "waking" ? "warn" : "idle",
                "wake");
      cell(tr, s.commands_waiting, "num", "commands_waiting");
      if (s.late) tr.className = "bad";
      stationRows.push(tr);
    }
  }
  fill("stations", stationRows, "no station heard or configured yet", 9);

  const rejectRows = status.rejected_bytes.map((r) => {
    const tr = document.createElement("tr");
    tr.dataset.protocol = r.protocol;
    cell(tr, r.protocol);
    cell(tr, r.channel === null ? "all" : r.channel);
    for (const reason of ["no_sync", "bad_length", "bad_crc", "bad_format"]) {
      cell(tr, r[reason], "num", reason);
    }
    cell(tr, r.total, "num", "total");
    const before = findPrevious("rejected_bytes",
                                (p) => p.protocol === r.protocol && p.channel === r.channel);
    const rising = before && r.total > before.total;
    cell(tr, before && seconds > 0 ? ((r.total - before.total) / seconds).toFixed(0) : "\u2013",
         "num", "rate");
    // Bytes a protocol passes over for the next one are no-sync too; rising CRC, length
    // or format rejections are what point at a radio problem.
    const broken = (x) => x.bad_length + x.bad_crc + x.bad_format;
    if (before && broken(r) > broken(before)) tr.className = "bad";
    else if (rising) tr.className = "warn";
    return tr;
  });
  fill("rejects", rejectRows, "nothing rejected", 8);

  const recentRows = status.recent_frames.slice().reverse().map((f) => {
    const tr = document.createElement("tr");
    cell(tr, f.time);
    cell(tr, f.channel, "num");
    cell(tr, f.protocol);
    cell(tr, f.kind);
    cell(tr, f.station);
    cell(tr, f.items, "num");
    cell(tr, f.bytes, "num");
    cell(tr, f.hex + (f.bytes * 2 > f.hex.length ? "\u2026" : ""), "hex");
    return tr;
  });
  fill("recent", recentRows, "no frame decoded yet", 8);

  previous = status;
  updates += 1;
  const updated = document.getElementById("updated");
  updated.dataset.count = updates;
  updated.textContent = "updated at " + status.now;
  document.getElementById("error").className = "";
}

async function poll() {
  try {
    const response = await fetch("status", { cache: "no-store" });
    if (!response.ok) throw new Error("HTTP " + response.status);
    render(await response.json());
  } catch (e) {
    const banner = document.getElementById("error");
    banner.textContent = "cannot read /status: " + e.message;
    banner.className = "shown";
  }
  setTimeout(poll, POLL_MS);
}
poll();
</script>
</body>
</html>
)HTML";

}  // namespace vhfhost
