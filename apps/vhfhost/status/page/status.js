// Fills the page from /status. Every value is put in as text (textContent), never as
// markup.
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
    const relayNotes = [];
    if (c.relay_failures) relayNotes.push(c.relay_failures + " failed");
    if (c.relay_dropped) relayNotes.push(c.relay_dropped + " dropped");
    if (c.relay_waiting) relayNotes.push(c.relay_waiting + " waiting");
    cell(tr, c.relay_frames + (relayNotes.length ? " (" + relayNotes.join(", ") + ")" : ""),
         "num", "relay");
    if (c.port_state === "down") tr.className = "bad";
    else if (k.failed > 0 || c.relay_failures > 0 || c.relay_dropped > 0 || c.relay_waiting > 0)
      tr.className = "warn";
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
