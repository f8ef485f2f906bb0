#!/usr/bin/env python3
"""Prints the medians of a Google Benchmark JSON file as a Markdown table, with the
figures the performance goals are stated in (ratios within the run) and whether each
goal holds."""

import json
import sys

import table_broker


def load(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            runs[b.get("run_name", b["name"])] = None
            continue
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                runs[name] = b
        elif name not in runs:
            # A benchmark run once has no aggregates: its one run stands for the median.
            runs[name] = b
    return data.get("context", {}), runs


def ns(run):
    unit = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
    return run["real_time"] * unit


class Table:
    def __init__(self, runs):
        self.runs = runs
        self.rows = []
        self.missing = []

    def get(self, name):
        run = self.runs.get(name)
        if run is None:
            self.missing.append(name)
        return run

    def time(self, name):
        run = self.get(name)
        return ns(run) if run else None

    def counter(self, name, key):
        run = self.get(name)
        return run.get(key) if run else None

    def row(self, what, figure, anchor, goal, ok):
        state = "n/a" if ok is None else ("met" if ok else "MISSED")
        self.rows.append((what, figure, anchor, goal, state))


def fmt(value, unit, digits=1):
    return "-" if value is None else f"{value:.{digits}f} {unit}".strip()


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def main(path):
    context, runs = load(path)
    t = Table(runs)

    # CRC-16/ARC on frame-sized and large inputs: ns per call, and the ratio to Boost.
    crc_sizes = [40, 88, 253, 4096, 65536]
    impls = ["CalcCRC", "clmul", "slice16", "bitwise", "boost"]
    crc = {(i, n): t.time(f"BM_Crc/{i}/{n}") for i in impls for n in crc_sizes}

    calc = ratio(crc[("boost", 253)], crc[("CalcCRC", 253)])
    fallback = ratio(crc[("boost", 253)], crc[("slice16", 253)])
    t.row("CalcCRC, 253-byte frame", f"{fmt(crc[('CalcCRC', 253)], 'ns')} ({fmt(calc, 'x')})",
          f"Boost {fmt(crc[('boost', 253)], 'ns')}", ">= 15x Boost",
          None if calc is None else calc >= 15)
    t.row("portable fallback (slice16), 253 bytes",
          f"{fmt(crc[('slice16', 253)], 'ns')} ({fmt(fallback, 'x')})",
          f"Boost {fmt(crc[('boost', 253)], 'ns')}", ">= 4x Boost",
          None if fallback is None else fallback >= 4)

    # Dispatch per byte, one byte skipped per call.
    sizes = [(1 << 10, "1 KiB"), (16 << 10, "16 KiB"), (256 << 10, "256 KiB"), (1 << 20, "1 MiB")]
    per_byte = {}
    anchor_per_byte = {}
    for n, label in sizes:
        v = t.time(f"BM_SkipOne/{n}")
        per_byte[n] = None if v is None else v / n
        a = None
        for name in (f"BM_SkipOneAnchor/{n}", f"BM_SkipOneAnchor/{n}/iterations:1/repeats:3",
                     f"BM_SkipOneAnchor/{n}/iterations:1/repeats:1", f"BM_SkipOneAnchor/{n}/iterations:1"):
            if name in runs and runs[name] is not None:
                a = ns(runs[name]) / n
                break
        anchor_per_byte[n] = a
        t.row(f"skip-one dispatch, {label} of noise", fmt(per_byte[n], "ns/byte", 2),
              f"erase-front {fmt(a, 'ns/byte', 1)}", "", None)
    flat = ratio(per_byte[1 << 20], per_byte[1 << 10])
    t.row("skip-one dispatch, 1 MiB / 1 KiB", fmt(flat, "x", 2),
          f"erase-front {fmt(ratio(anchor_per_byte[1 << 20], anchor_per_byte[1 << 10]), 'x', 0)}",
          "<= 1.5x", None if flat is None else flat <= 1.5)
    t.row("skip-one dispatch, 1 MiB", fmt(per_byte[1 << 20], "ns/byte", 2), "", "<= 10 ns/byte",
          None if per_byte[1 << 20] is None else per_byte[1 << 20] <= 10)

    # The host's protocols.
    def mbps(name, size):
        v = t.time(name)
        return None if v is None else size / (v * 1e-9) / 1e6

    mixed = t.time("BM_HostProtocols/mixed_64KiB")
    mixed_anchor = t.time("BM_HostProtocolsAnchor/mixed_64KiB")
    r = ratio(mixed_anchor, mixed)
    # Both sides decode every frame, which caps the ratio near 5x: kept for comparison.
    t.row("BIN+TEXT, 64 KiB of valid frames", f"{fmt(mixed, 'ns', 0)} ({fmt(r, 'x')})",
          f"erase-front {fmt(mixed_anchor, 'ns', 0)}", "(for comparison)", None)
    framing = t.time("BM_HostFraming/mixed_64KiB")
    framing_anchor = t.time("BM_HostProtocolsAnchor/framing_mixed_64KiB")
    r = ratio(framing_anchor, framing)
    t.row("  the same, frames counted, not decoded", f"{fmt(framing, 'ns', 0)} ({fmt(r, 'x')})",
          f"erase-front {fmt(framing_anchor, 'ns', 0)}", "(for comparison)", None)
    per_frame = t.counter("BM_DecodeFrames", "sec_per_frame")
    items = t.counter("BM_DecodeFrames", "items_per_frame")
    t.row("  decoding alone, per frame of the stream",
          "-" if per_frame is None else f"{per_frame * 1e9:.0f} ns",
          "" if items is None else f"{items:.1f} items a frame", "(for comparison)", None)

    def faults(name):
        f = t.counter(name, "faults_per_pass")
        return "" if f is None else f"{f:.0f} page faults a pass"

    noise = mbps("BM_HostProtocols/noise_1MiB", 1 << 20)
    t.row("BIN+TEXT, 1 MiB random noise", fmt(noise, "MB/s", 0),
          faults("BM_HostProtocols/noise_1MiB"), ">= 500 MB/s",
          None if noise is None else noise >= 500)
    sync = mbps("BM_HostProtocols/sync_noise_1MiB", 1 << 20)
    t.row("BIN+TEXT, 1 MiB sync-like noise", fmt(sync, "MB/s", 0),
          faults("BM_HostProtocols/sync_noise_1MiB"), ">= 20 MB/s",
          None if sync is None else sync >= 20)

    # Passes in which nothing happens.
    idle = t.time("BM_IdlePass")
    read = t.time("BM_IdlePortRead")
    extra = None if idle is None or read is None else idle - read
    t.row("idle pass beyond its port read", fmt(extra, "ns"),
          f"pass {fmt(idle, 'ns')}, read {fmt(read, 'ns')}", "< 200 ns",
          None if extra is None else extra < 200)
    command = t.time("BM_CommandPass")
    per_command = None if command is None else command / 10000
    t.row("command pass, 10,000 commands not due", fmt(per_command, "ns/command"), "",
          "< 20 ns/command", None if per_command is None else per_command < 20)

    retained = t.counter("BM_RetainedAfterBurst", "retained_bytes")
    t.row("receive buffer kept after a 1 MiB burst", fmt(retained, "bytes", 0), "", "<= 4096 bytes",
          None if retained is None else retained <= 4096)

    # The host program end to end, on loopback TCP channels.
    def e2e(name, key):
        return t.counter(f"{name}/iterations:1/manual_time", key)

    lat, lat_p99 = e2e("BM_E2ELatency", "median_us"), e2e("BM_E2ELatency", "p99_us")
    alat, alat_p99 = e2e("BM_E2ELatencyAnchor", "median_us"), e2e("BM_E2ELatencyAnchor", "p99_us")
    ms = lambda us: None if us is None else us / 1e3
    t.row("end to end, store off: 88-byte frame on an idle link to its JSON line, median",
          fmt(ms(lat), "ms", 3), f"line per recv {fmt(ms(alat), 'ms', 3)}", "<= 0.5 ms",
          None if lat is None else lat <= 500)
    t.row("  the same, 99th percentile", fmt(ms(lat_p99), "ms", 3),
          f"line per recv {fmt(ms(alat_p99), 'ms', 3)}", "<= 2 ms",
          None if lat_p99 is None else lat_p99 <= 2000)
    mbs = lambda v: fmt(None if v is None else v / 1e6, "MB/s", 0)
    quiet = e2e("BM_E2EQuiet", "bytes_per_second")
    quiet_anchor = e2e("BM_E2EQuietAnchor", "bytes_per_second")
    share = ratio(quiet, quiet_anchor)
    t.row("one channel, -q, store off, the mixed stream",
          f"{mbs(quiet)} ({fmt(None if share is None else share * 100, '%', 0)})",
          f"C framer {mbs(quiet_anchor)}",
          ">= 60% of the anchor", None if share is None else share >= 0.6)
    # Many channels flooded over one channel, on all cores and on two.
    for what, many, one, anchor, goal in (
            ("64 channels flooded, -q, store off", "BM_E2EFlood64", "BM_E2EQuiet",
             "BM_E2EFlood64Anchor", 6),
            ("  the same on 2 cores (taskset -c 0,1)", "BM_E2EFlood64TwoCores",
             "BM_E2EQuiet2Cores", None, 1.6)):
        flood = e2e(many, "bytes_per_second")
        single = e2e(one, "bytes_per_second")
        scale = ratio(flood, single)
        if anchor:
            anchored = e2e(anchor, "bytes_per_second")
            beside = f"one epoll thread {mbs(anchored)} ({fmt(ratio(flood, anchored), 'x')})"
        else:
            beside = f"one channel {mbs(single)}"
        t.row(what, f"{mbs(flood)} ({fmt(scale, 'x')} one channel)", beside,
              f">= {goal}x one channel", None if scale is None else scale >= goal)
    json1 = e2e("BM_E2EJson", "frames_per_s")
    cpu1 = e2e("BM_E2EJson", "cpu_us_per_frame")
    ours = t.counter("BM_FrameJson/ours", "items_per_second")
    plain = t.counter("BM_FrameJson/plain", "items_per_second")
    per = lambda rate: None if rate is None else 1e6 / rate
    t.row("one channel, JSON Lines, store off", fmt(None if json1 is None else json1 / 1e3, "k frames/s", 0),
          "", ">= 200k frames/s", None if json1 is None else json1 >= 200e3)
    t.row("  CPU of the program a frame", fmt(cpu1, "us", 2),
          f"plain formatter {fmt(per(plain), 'us', 2)} (ours {fmt(per(ours), 'us', 2)})",
          "<= 3 us", None if cpu1 is None else cpu1 <= 3)
    json64 = e2e("BM_E2EJson64", "frames_per_s")
    pipe = e2e("BM_E2EPipeAnchor", "frames_per_s")
    share = ratio(json64, pipe)
    kfs = lambda rate: fmt(None if rate is None else rate / 1e3, 'k frames/s', 0)
    t.row("64 channels fed at once, JSON Lines, store off",
          f"{kfs(json64)} ({fmt(None if share is None else share * 100, '%', 0)}, "
          f"{fmt(ratio(json64, json1), 'x')} one channel)",
          f"one stdout pipe and its reader {fmt(None if pipe is None else pipe / 1e3, 'k lines/s', 0)}",
          ">= 70% of the pipe", None if share is None else share >= 0.7)
    slowest = e2e("BM_E2EJson64", "slowest_over_median")
    t.row("  slowest channel over the median", fmt(slowest, "", 2), "", ">= 0.5",
          None if slowest is None else slowest >= 0.5)
    dropped = e2e("BM_E2EJson64", "dropped_share")
    t.row("  frames dropped from stdout, counted", fmt(None if dropped is None else dropped * 100,
                                                       "%", 1),
          f"CPU {fmt(e2e('BM_E2EJson64', 'cpu_us_per_frame'), 'us', 2)} a frame",
          "(for comparison)", None)
    sparse_cpu = e2e("BM_E2ESparse1000", "cpu_percent")
    sparse_anchor_cpu = e2e("BM_E2ESparse1000Anchor", "cpu_percent")
    sparse_rss = e2e("BM_E2ESparse1000", "rss_kb_per_channel")
    sparse_anchor_rss = e2e("BM_E2ESparse1000Anchor", "rss_kb_per_channel")
    cpu_ratio = ratio(sparse_cpu, sparse_anchor_cpu)
    t.row("1000 channels, a frame a second each, JSON Lines, store on: CPU",
          f"{fmt(sparse_cpu, '% of a core', 2)} ({fmt(cpu_ratio, 'x')}, "
          f"{fmt(e2e('BM_E2ESparse1000', 'cpu_us_per_frame'), 'us', 0)} a frame)",
          f"one epoll thread {fmt(sparse_anchor_cpu, '%', 2)}", "<= 2x the anchor",
          None if cpu_ratio is None else cpu_ratio <= 2)
    # A channel's memory is what each channel past the first adds to the same program
    # on one channel; the totals stand beside it.
    t.row("  memory a channel (RSS over one channel's, / 999)",
          f"{fmt(sparse_rss, 'KB', 1)} ({fmt(e2e('BM_E2ESparse1000', 'rss_mb'), 'MB', 1)} in all, "
          f"{fmt(e2e('BM_E2ESparse1000', 'one_channel_rss_mb'), 'MB', 1)} on one channel; "
          f"{fmt(e2e('BM_E2ESparse1000', 'rss_growth_mb'), 'MB', 1)} grown in the measured seconds)",
          f"one epoll thread {fmt(sparse_anchor_rss, 'KB', 1)} "
          f"({fmt(e2e('BM_E2ESparse1000Anchor', 'rss_mb'), 'MB', 1)} in all)", "<= 16 KB",
          None if sparse_rss is None else sparse_rss <= 16)
    start = t.time("BM_E2EStart10k/iterations:1/manual_time")
    start_rss = e2e("BM_E2EStart10k", "rss_kb_per_channel")
    t.row("10,000 channels, -q, store off: start to all connected",
          fmt(None if start is None else start / 1e9, "s", 2),
          f"then two frames each decoded; {fmt(start_rss, 'KB', 1)} RSS a channel over one "
          f"channel's ({fmt(e2e('BM_E2EStart10k', 'rss_mb'), 'MB', 0)} in all)", "they start",
          None if start is None else True)
    idle64 = e2e("BM_E2EIdle", "cpu_percent")
    t.row("64 channels idle, store off", fmt(idle64, "% of a core", 3), "", "<= 0.5%",
          None if idle64 is None else idle64 <= 0.5)
    stop = t.time("BM_E2EStalledStop/iterations:1/manual_time")
    t.row("stdout not read: SIGTERM to the end of the run", fmt(ms(None if stop is None else stop / 1e3), "ms", 0),
          "the channel read 4 MiB meanwhile", "<= 1000 ms", None if stop is None else stop <= 1e9)
    # The store.
    insert = t.counter("BM_StoreInsert", "frames_per_second")
    printing = t.counter("BM_StoreInsertAnchor", "frames_per_second")
    items = t.counter("BM_StoreInsert", "items_per_frame")
    t.row("store insert, batches of 1000 frames"
          + ("" if items is None else f" ({items:.1f} items a frame)"),
          "-" if insert is None else f"{insert:,.0f} frames/s",
          "-" if printing is None else f"JSON lines {printing:,.0f} frames/s",
          ">= 50,000 frames/s", None if insert is None else insert >= 50000)
    query = t.time("BM_StoreQuery")
    scan = None
    for name in ("BM_StoreQueryAnchor/iterations:2", "BM_StoreQueryAnchor"):
        if runs.get(name) is not None:
            scan = ns(runs[name])
            break
    if scan is None:
        t.missing.append("BM_StoreQueryAnchor")
    r = ratio(scan, query)
    t.row("query: a station's hour (3600 of 2,000,000 frames)",
          f"{fmt(None if query is None else query / 1e6, 'ms')} ({fmt(r, 'x', 0)})",
          f"scan of every row {fmt(None if scan is None else scan / 1e6, 'ms', 0)}",
          ">= 10x the scan", None if r is None else r >= 10)
    table_broker.rows(t, fmt, ratio)

    load_avg = context.get("load_avg")
    print(f"Medians of {context.get('num_cpus', '?')}-CPU {context.get('host_name', 'host')}, "
          f"{context.get('date', '')}"
          + ("" if not load_avg else f", load average {', '.join(f'{x:.1f}' for x in load_avg)}"))
    print()
    print("| | figure | anchor | goal | |")
    print("|---|---|---|---|---|")
    for row in t.rows:
        print("| " + " | ".join(row) + " |")
    print()
    print("CRC-16/ARC, ns per call (median):")
    print()
    print("| bytes | " + " | ".join(impls) + " |")
    print("|---" * (len(impls) + 1) + "|")
    for n in crc_sizes:
        print(f"| {n} | " + " | ".join(fmt(crc[(i, n)], "", 1) for i in impls) + " |")
    if t.missing:
        print()
        print("Not in the run (failed or filtered out): " + ", ".join(sorted(set(t.missing))))
    failed = [name for name, run in runs.items() if run is None]
    if failed:
        print("Failed their own checks: " + ", ".join(sorted(failed)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "build/bench.json"))
