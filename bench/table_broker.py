"""The rows of the store's writes and the broker leg, for table.py."""


def rows(t, fmt, ratio):
    insert = t.counter("BM_StoreInsert", "frames_per_second")
    sqlite = t.counter("BM_StoreInsertSqlite", "frames_per_second")
    share = ratio(insert, sqlite)
    t.row("  the same beside a minimal SQLite inserter of the same rows",
          f"{fmt(share, 'x', 2)}",
          "-" if sqlite is None else f"SQLite alone {sqlite:,.0f} frames/s", ">= 0.93x",
          None if share is None else share >= 0.93)

    grouped = t.counter("BM_StoreWritesPerFrame/grouped:1/iterations:1", "bytes_per_frame")
    each = t.counter("BM_StoreWritesPerFrame/grouped:0/iterations:1", "bytes_per_frame")
    per_commit = t.counter("BM_StoreWritesPerFrame/grouped:1/iterations:1", "frames_per_commit")
    t.row("store, 64 stations a frame each 5 s: bytes written a frame"
          + ("" if per_commit is None else f" ({per_commit:.0f} a commit, written back every 30 s)"),
          fmt(grouped, "bytes", 0), f"a commit a frame {fmt(each, 'bytes', 0)}",
          "<= 1,000 bytes", None if grouped is None else grouped <= 1000)

    def manual(name, key=None):
        full = f"{name}/iterations:1/manual_time"
        return t.counter(full, key) if key else t.time(full)

    rate = manual("BM_Forward", "messages_per_s")
    anchor = manual("BM_ForwardAnchor", "messages_per_s")
    share = ratio(rate, anchor)
    k = lambda r: "-" if r is None else f"{r / 1e3:.1f}k messages/s"
    t.row("forwarding to mosquitto on loopback, default settings",
          f"{k(rate)} ({fmt(share, 'x', 2)})", f"libmosquitto, 100 in flight {k(anchor)}",
          ">= 0.8x the anchor", None if share is None else share >= 0.8)
    catch_up = manual("BM_BrokerCatchUp")
    catch_anchor = manual("BM_BrokerCatchUpAnchor")
    s = lambda v: None if v is None else v / 1e9
    t.row("backlog of a 60 s outage at 250 frames/s, after the broker is back",
          fmt(s(catch_up), "s", 2), f"the publisher above {fmt(s(catch_anchor), 's', 2)}",
          "<= 2 s", None if catch_up is None else catch_up <= 2e9)
