// The host program from outside, on loopback TCP channels, with no store (--no-store: the
// store has rows of its own) but in the 1000-channel row, which keeps its frames in a store
// in the temporary folder as a site does: the latency of a frame on an idle link, the
// throughput of one channel with no output and with JSON Lines, 64 channels flooded at
// once, 1000 channels at a frame a second, 10,000 channels started, the CPU of 64 idle
// channels, and the stop while stdout is not read. Each figure has its anchor measured in
// the same run: a process that prints a line per recv, a plain C framing loop, one thread
// framing every socket in epoll, a plain formatter of the same lines.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BenchProcess.h"
#include "BenchSupport.h"
#include "CFramer.h"
#include "MixedStream.h"
#include "apps/vhfhost/format/FrameJson.h"
#include "host/protocols/Frames.h"

namespace {

using namespace vzbench;
using std::chrono::duration;
using std::chrono::milliseconds;

constexpr int kMaxChannels = 64;
// The 2-core figures run the program on these two CPUs only.
const std::vector<std::string> kTwoCores{"/usr/bin/taskset", "-c", "0,1"};

std::string Config(int channels, std::uint16_t port) {
    std::string text;
    for (int i = 1; i <= channels; ++i) {
        text += "[[channel]]\nnumber = " + std::to_string(i) +
                "\nport = \"tcp://127.0.0.1:" + std::to_string(port) +
                "\"\nprotocols = \"BIN TEXT\"\n\n";
    }
    return text;
}

// Stdout lines as they come: how many, when the last came, and the same per channel.
struct LineCount {
    std::atomic<long> total{0};
    std::atomic<std::int64_t> lastAt{0};  // steady-clock ns
    long perChannel[kMaxChannels + 1] = {};
    std::int64_t lastPerChannel[kMaxChannels + 1] = {};

    Child::OnLine Callback() {
        return [this](std::string_view line, SteadyClock::time_point at) {
            constexpr std::string_view kHead = "{\"channel\":";
            int channel = 0;
            if (line.substr(0, kHead.size()) == kHead) {
                std::from_chars(line.data() + kHead.size(), line.data() + line.size(), channel);
            }
            if (channel >= 0 && channel <= kMaxChannels) {
                ++perChannel[channel];
                lastPerChannel[channel] = at.time_since_epoch().count();
            }
            lastAt.store(at.time_since_epoch().count(), std::memory_order_release);
            total.fetch_add(1, std::memory_order_release);
        };
    }
    // Waits until `n` lines came; false after `wait`.
    bool WaitFor(long n, milliseconds wait) const {
        const auto deadline = SteadyClock::now() + wait;
        while (total.load(std::memory_order_acquire) < n) {
            if (SteadyClock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        return true;
    }
};

// The host program on `channels` TCP channels of a loopback server, started and
// connected; with no store unless `options` name one (`--store PATH`); `prefix` runs it
// under another command (taskset).
struct Host {
    Host(int channels, const std::vector<std::string>& options, Child::OnLine onLine,
         const std::vector<std::string>& prefix = {}, milliseconds wait = kStartWait)
        : config(Config(channels, listener.Port())) {
        std::vector<std::string> args = prefix;
        args.insert(args.end(), {VZ_VHFHOST_PATH, "run", config.Path()});
        if (std::find(options.begin(), options.end(), "--store") == options.end()) {
            args.push_back("--no-store");
        }
        args.insert(args.end(), options.begin(), options.end());
        started = SteadyClock::now();
        child = std::make_unique<Child>(args, std::move(onLine));
        ok = child->Started() && listener.Accept(channels, wait) &&
             child->WaitStderr("vhfhost: running", wait).has_value();
    }
    // Ends the run with quit; the frames it decoded, or -1.
    long Quit() {
        child->Write("quit\n");
        const std::optional<std::string> line = child->WaitStderr("vhfhost: stopped; ");
        return line ? std::atol(line->c_str() + std::strlen("vhfhost: stopped; ")) : -1;
    }

    Listener listener;
    TempFile config;
    SteadyClock::time_point started;
    std::unique_ptr<Child> child;
    bool ok = false;
};

// A stream of the mixed 64 KiB, `times` over, and the frames it holds.
struct Stream {
    Bytes bytes;
    long frames = 0;
};

Stream MixedStreamOnce() {
    Stream s;
    int frames = 0;
    s.bytes = MixedStream(64 << 10, frames);
    s.frames = frames;
    return s;
}

double Seconds(SteadyClock::duration d) {
    return duration<double>(d).count();
}

// --- latency: an 88-byte frame on an idle link to its line on stdout ---

void MeasureLatency(benchmark::State& state, Child& child, int fd, const LineCount& lines) {
    vhf::testmode::GeneratorState generators;
    bool rising = true;
    const Bytes frame =
        vhf::testmode::BuildSelfReport(generators.self, rising, CTime(2026, 3, 14, 10, 5, 0))[0];
    if (Fails(state, frame.size() == 88, "the self report is the 88-byte frame")) {
        return;
    }
    std::vector<double> us;
    for (auto _ : state) {
        for (int i = 0; i < 300; ++i) {
            const long before = lines.total.load();
            const auto sent = SteadyClock::now();
            if (Fails(state, SendAll(fd, frame.data(), frame.size()), "send failed") ||
                Fails(state, lines.WaitFor(before + 1, milliseconds(5000)),
                      child.Stderr().c_str())) {
                return;
            }
            us.push_back(
                static_cast<double>(lines.lastAt.load() - sent.time_since_epoch().count()) / 1e3);
            std::this_thread::sleep_for(milliseconds(2));  // idle again
        }
        std::sort(us.begin(), us.end());
        state.SetIterationTime(us[us.size() / 2] / 1e6);
    }
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_E2ELatency(benchmark::State& state) {
    LineCount lines;
    Host host(1, {}, lines.Callback());
    if (Fails(state, host.ok, "the host program did not start")) {
        return;
    }
    MeasureLatency(state, *host.child, host.listener.Connections()[0], lines);
}

void BM_E2ELatencyAnchor(benchmark::State& state) {
    LineCount lines;
    Listener listener;
    Child child({VZ_ANCHOR_PATH, "receive", std::to_string(listener.Port())}, lines.Callback());
    if (Fails(state, child.Started() && listener.Accept(1), "the anchor did not start")) {
        return;
    }
    MeasureLatency(state, child, listener.Connections()[0], lines);
}

BENCHMARK(BM_E2ELatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_E2ELatencyAnchor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- decoding alone (-q): received bytes to the end of every channel's stream ---

constexpr int kQuietTimes = 512;  // 32 MiB
constexpr int kFloodTimes = 32;   // 2 MiB a channel, 128 MiB over 64 channels

// Every channel fed `times` the mixed stream at once, with no frame output; the figure
// is the bytes received per second until every channel has met the end of its stream.
// Then every frame must have been decoded.
void MeasureFlood(benchmark::State& state, int channels, int times,
                  const std::vector<std::string>& prefix = {}) {
    const Stream s = MixedStreamOnce();
    Host host(channels, {"-q", "--reopen-ms", "1"}, {}, prefix);
    if (Fails(state, host.ok, "the host program did not start")) {
        return;
    }
    const std::vector<int> fds = host.listener.Connections();
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        if (Fails(state, FeedAll(fds, s.bytes, times), "send failed")) {
            return;
        }
        for (int fd : fds) {
            shutdown(fd, SHUT_WR);
        }
        // The end of a stream is seen once every byte before it was taken.
        if (Fails(state,
                  host.child->WaitStderrCount(" 0,", static_cast<std::size_t>(channels),
                                              milliseconds(120000)),
                  "the end of the streams was not seen")) {
            return;
        }
        state.SetIterationTime(Seconds(SteadyClock::now() - start));
    }
    // The bytes of the read that met the end of a stream wait in its channel's buffer
    // until its port returns with more: one more byte each, then the count.
    if (Fails(state, host.listener.Accept(2 * channels), "the channels did not reconnect")) {
        return;
    }
    const std::uint8_t more = 0x01;
    for (int i = channels; i < 2 * channels; ++i) {
        SendAll(host.listener.Connections()[static_cast<std::size_t>(i)], &more, 1);
    }
    std::this_thread::sleep_for(milliseconds(300));
    const long decoded = host.Quit();
    const long expected = s.frames * times * channels;
    const std::string lost =
        "frames were lost: " + std::to_string(decoded) + " of " + std::to_string(expected);
    Fails(state, decoded == expected, lost.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(s.bytes.size()) * times * channels);
}

// The anchors: one C framing loop on one socket, and one thread framing every socket of
// the 64 in epoll.
void MeasureFloodAnchor(benchmark::State& state, int channels, int times,
                        const std::vector<std::string>& prefix = {}) {
    const Stream s = MixedStreamOnce();
    CFramer expected;
    expected.Scan(s.bytes.data(), s.bytes.size());
    std::atomic<long> framed{-1};
    Listener listener;
    std::vector<std::string> args = prefix;
    if (channels == 1) {
        args.insert(args.end(), {VZ_ANCHOR_PATH, "frame", std::to_string(listener.Port())});
    } else {
        args.insert(args.end(), {VZ_ANCHOR_PATH, "epoll-frame", std::to_string(listener.Port()),
                                 std::to_string(channels)});
    }
    Child child(args, [&](std::string_view line, SteadyClock::time_point) {
        framed = std::atol(std::string(line.substr(7)).c_str());
    });
    if (Fails(state, child.Started() && listener.Accept(channels), "the anchor did not start")) {
        return;
    }
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        if (Fails(state, FeedAll(listener.Connections(), s.bytes, times), "send failed")) {
            return;
        }
        for (int fd : listener.Connections()) {
            shutdown(fd, SHUT_WR);
        }
        if (Fails(state, child.Wait(milliseconds(120000)) == 0, "the anchor did not end")) {
            return;
        }
        state.SetIterationTime(Seconds(SteadyClock::now() - start));
    }
    std::this_thread::sleep_for(milliseconds(50));  // its last line
    Fails(state, framed == static_cast<long>(expected.frames) * times * channels,
          "the anchor missed frames");
    state.SetBytesProcessed(static_cast<std::int64_t>(s.bytes.size()) * times * channels);
}

void BM_E2EQuiet(benchmark::State& state) {
    MeasureFlood(state, 1, kQuietTimes);
}
void BM_E2EQuietAnchor(benchmark::State& state) {
    MeasureFloodAnchor(state, 1, kQuietTimes);
}
void BM_E2EFlood64(benchmark::State& state) {
    MeasureFlood(state, 64, kFloodTimes);
}
void BM_E2EFlood64Anchor(benchmark::State& state) {
    MeasureFloodAnchor(state, 64, kFloodTimes);
}
void BM_E2EQuiet2Cores(benchmark::State& state) {
    MeasureFlood(state, 1, kQuietTimes / 4, kTwoCores);
}
void BM_E2EFlood64TwoCores(benchmark::State& state) {
    MeasureFlood(state, 64, kFloodTimes / 4, kTwoCores);
}

BENCHMARK(BM_E2EQuiet)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E2EQuietAnchor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E2EFlood64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E2EFlood64Anchor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E2EQuiet2Cores)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E2EFlood64TwoCores)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- JSON Lines: one channel, and 64 at once ---

// Frames the host program noted as dropped from stdout (its reader did not keep up).
long DroppedFromStdout(const std::string& errors) {
    constexpr std::string_view kNote = "vhfhost: stdout: ";
    long dropped = 0;
    for (std::size_t at = errors.find(kNote); at != std::string::npos;
         at = errors.find(kNote, at + 1)) {
        dropped += std::atol(errors.c_str() + at + kNote.size());
    }
    return dropped;
}

// Every channel fed `times` the mixed stream at once, as fast as the program takes it;
// the figure is the frame lines that come out per second. Under more than stdout can
// carry, frames are dropped from it and counted: every frame decoded is then a line or
// a count, and the channels were not held up.
void MeasureJson(benchmark::State& state, int channels, int times) {
    const Stream s = MixedStreamOnce();
    LineCount lines;
    Host host(channels, {}, lines.Callback());
    if (Fails(state, host.ok, "the host program did not start")) {
        return;
    }
    const long expected = s.frames * times * channels;
    std::int64_t cpu = 0;
    SteadyClock::time_point start;
    for (auto _ : state) {
        const std::int64_t cpuBefore = host.child->CpuNs();
        start = SteadyClock::now();
        if (Fails(state, FeedAll(host.listener.Connections(), s.bytes, times), "send failed")) {
            return;
        }
        // Lines until all of them came, or none came for 2 s: frames dropped from stdout
        // never come, and a channel may still be decoding after a quiet spell of a few
        // hundred milliseconds on a loaded machine. The figure ends at the last line.
        long seen = -1;
        while (lines.total.load() != seen && !lines.WaitFor(expected, milliseconds(2000))) {
            seen = lines.total.load();
        }
        cpu = host.child->CpuNs() - cpuBefore;
        const double took =
            static_cast<double>(lines.lastAt.load() - start.time_since_epoch().count()) / 1e9;
        state.SetIterationTime(took);
        state.counters["frames_per_s"] = static_cast<double>(lines.total.load()) / took;
        std::vector<double> rates;
        for (int c = 1; c <= channels; ++c) {
            const double t =
                static_cast<double>(lines.lastPerChannel[c] - start.time_since_epoch().count()) /
                1e9;
            rates.push_back(static_cast<double>(lines.perChannel[c]) / t);
        }
        std::sort(rates.begin(), rates.end());
        state.counters["slowest_over_median"] = rates.front() / rates[rates.size() / 2];
    }
    const long decoded = host.Quit();
    const long dropped = DroppedFromStdout(host.child->Stderr());
    state.counters["cpu_us_per_frame"] =
        static_cast<double>(cpu) / 1e3 / static_cast<double>(expected);
    state.counters["dropped_share"] = static_cast<double>(dropped) / static_cast<double>(expected);
    Fails(state, decoded == expected, "frames were not decoded");
    Fails(state, lines.total.load() + dropped == expected, "frames were lost without a count");
}

void BM_E2EJson(benchmark::State& state) {
    MeasureJson(state, 1, 128);  // 8 MiB
}
void BM_E2EJson64(benchmark::State& state) {
    MeasureJson(state, 64, 8);  // 512 KiB each, 32 MiB in all
}

// What one stdout pipe and the reader above carry: lines of the frame lines' size from a
// process that does nothing else, the anchor of both JSON figures.
void BM_E2EPipeAnchor(benchmark::State& state) {
    constexpr long kLines = 240000;  // about what the 64 channels' stream holds
    LineCount lines;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        Child child({VZ_ANCHOR_PATH, "lines", std::to_string(kLines)}, lines.Callback());
        if (Fails(state, child.Started() && lines.WaitFor(kLines, milliseconds(60000)),
                  "the anchor's lines did not come")) {
            return;
        }
        const double took =
            static_cast<double>(lines.lastAt.load() - start.time_since_epoch().count()) / 1e9;
        state.SetIterationTime(took);
        state.counters["frames_per_s"] = static_cast<double>(kLines) / took;
        child.Wait(milliseconds(5000));
    }
}

BENCHMARK(BM_E2EJson)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E2EJson64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E2EPipeAnchor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The frames of the mixed stream, decoded once.
std::vector<hostproto::DecodedFrame> DecodedMixedFrames() {
    std::vector<hostproto::DecodedFrame> frames;
    for (const Bytes& piece : GeneratorFrames()) {
        if (auto f = hostproto::DecodeBin(piece)) {
            frames.push_back(std::move(*f));
        } else if (auto t = hostproto::DecodeText(piece)) {
            frames.push_back(std::move(*t));
        }
    }
    return frames;
}

// The anchor: the same lines from a formatter of plain appends, std::to_chars and the C
// library's time conversion.
void PlainTime(std::string& out, std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[40];
    std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S%z", &tm);
    out += '"';
    out.append(buffer, n - 2);
    out += ':';
    out.append(buffer + n - 2, 2);
    out += '"';
}

void PlainJson(std::string& out, const hostproto::DecodedFrame& f, std::int64_t receivedMs) {
    char num[64];
    const auto str = [&out](const std::string& key, const std::string& value) {
        out += '"';
        out += key;
        out += "\":\"";
        out += value;
        out += '"';
    };
    out += "{\"channel\":";
    out.append(num, std::to_chars(num, num + sizeof num, f.channel).ptr);
    out += ',';
    str("protocol", f.protocol);
    out += ',';
    str("station", f.station);
    out += ',';
    str("kind", f.kind);
    if (f.function) {
        out += ",\"function\":";
        out.append(num, std::to_chars(num, num + sizeof num, *f.function).ptr);
    }
    if (f.timestamp) {
        out += ",\"timestamp\":";
        PlainTime(out, *f.timestamp);
    }
    if (f.sequence) {
        out += ",\"sequence\":";
        out.append(num, std::to_chars(num, num + sizeof num, *f.sequence).ptr);
    }
    const std::time_t seconds = static_cast<std::time_t>(receivedMs / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    std::size_t n = std::strftime(num, sizeof num, "%Y-%m-%dT%H:%M:%S", &tm);
    n += static_cast<std::size_t>(
        std::snprintf(num + n, sizeof num - n, ".%03dZ", static_cast<int>(receivedMs % 1000)));
    out += ",\"received\":\"";
    out.append(num, n);
    out += "\",\"items\":[";
    for (std::size_t i = 0; i < f.items.size(); ++i) {
        const hostproto::DecodedItem& item = f.items[i];
        out += i ? ",{" : "{";
        str("id", item.id);
        if (item.kind) {
            out += ",\"kind\":";
            out.append(num, std::to_chars(num, num + sizeof num, *item.kind).ptr);
        }
        if (item.longItem) {
            out += ",\"long\":true";
        }
        if (item.time) {
            out += ",\"time\":";
            PlainTime(out, *item.time);
        }
        out += ",\"values\":[";
        for (std::size_t v = 0; v < item.values.size(); ++v) {
            if (v) {
                out += ',';
            }
            const double value = item.values[v];
            if (std::trunc(value) == value && std::fabs(value) < 9e15) {
                out.append(num,
                           std::to_chars(num, num + sizeof num, static_cast<long long>(value)).ptr);
            } else {
                out.append(num,
                           std::to_chars(num, num + sizeof num, static_cast<float>(value)).ptr);
            }
        }
        out += ']';
        if (!item.raw.empty()) {
            out += ",\"raw\":[";
            for (std::size_t r = 0; r < item.raw.size(); ++r) {
                out += r ? ",\"" : "\"";
                out += item.raw[r];
                out += '"';
            }
            out += ']';
        }
        out += '}';
    }
    out += "],\"hex\":\"";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::uint8_t b : f.bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    out += "\"}";
}

constexpr std::int64_t kReceivedMs = 1773454000123;

void BM_FrameJson(benchmark::State& state, bool plain) {
    const std::vector<hostproto::DecodedFrame> frames = DecodedMixedFrames();
    std::vector<vhfhost::FrameRecord> records(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        records[i].frame = frames[i];
        records[i].receivedMs = kReceivedMs;
    }
    std::string ours;
    std::string theirs;
    for (const vhfhost::FrameRecord& r : records) {
        vhfhost::AppendFrameJson(ours, r);
        PlainJson(theirs, r.frame, kReceivedMs);
    }
    if (Fails(state, ours == theirs, "the plain formatter's lines differ from the output's")) {
        return;
    }
    std::string out;
    for (auto _ : state) {
        out.clear();
        for (const vhfhost::FrameRecord& r : records) {
            if (plain) {
                PlainJson(out, r.frame, kReceivedMs);
            } else {
                vhfhost::AppendFrameJson(out, r);
            }
            out += '\n';
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
}

BENCHMARK_CAPTURE(BM_FrameJson, ours, false);
BENCHMARK_CAPTURE(BM_FrameJson, plain, true);

// --- 1000 channels at a frame a second, and 10,000 channels started ---

constexpr int kSparseChannels = 1000;
constexpr int kSparseSeconds = 4;

// Sends the 88-byte self report to one connection after another, `perSecond` in all
// each second, for `seconds`; false when a send failed.
bool FeedSparse(const std::vector<int>& fds, int perSecond, int seconds) {
    vhf::testmode::GeneratorState generators;
    bool rising = true;
    const Bytes frame =
        vhf::testmode::BuildSelfReport(generators.self, rising, CTime(2026, 3, 14, 10, 5, 0))[0];
    const auto start = SteadyClock::now();
    const long total = static_cast<long>(perSecond) * seconds;
    for (long i = 0; i < total; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / perSecond));
        if (!SendAll(fds[static_cast<std::size_t>(i) % fds.size()], frame.data(), frame.size())) {
            return false;
        }
    }
    return true;
}

// What a process did while its `fds` peers got a frame a second each for kSparseSeconds
// after a first second: the time it took, the CPU the process used meanwhile, and its
// resident memory after.
struct SparseRun {
    double seconds = 0;
    double cpuSeconds = 0;
    long frames = 0;
    long rssKb = 0;
    long warmRssKb = 0;  // after the first second: storage that keeps growing shows
};

// A frame a second to each of `fds` for `seconds`, and every frame's line come; false
// (the state told `what` did not come) when not.
bool FeedAndWait(benchmark::State& state, const std::vector<int>& fds, const LineCount& lines,
                 int seconds, const char* what) {
    const long before = lines.total.load();
    const long frames = static_cast<long>(fds.size()) * seconds;
    return !Fails(state, FeedSparse(fds, static_cast<int>(fds.size()), seconds), "send failed") &&
           !Fails(state, lines.WaitFor(before + frames, milliseconds(10000)), what);
}

std::optional<SparseRun> FeedAndMeasure(benchmark::State& state, Child& child,
                                        const std::vector<int>& fds, const LineCount& lines) {
    // First a second, not measured, in which every channel gets one frame: the figures are
    // those of a running site, not of a fresh program sizing its storage and making its
    // look-ups on each channel's first frame.
    if (!FeedAndWait(state, fds, lines, 1, "the lines of the first frames did not come")) {
        return std::nullopt;
    }
    SparseRun run;
    run.warmRssKb = child.RssKb();
    run.frames = static_cast<long>(fds.size()) * kSparseSeconds;
    const std::int64_t cpuBefore = child.CpuNs();
    const auto start = SteadyClock::now();
    if (!FeedAndWait(state, fds, lines, kSparseSeconds, "the lines of the frames did not come")) {
        return std::nullopt;
    }
    run.seconds = Seconds(SteadyClock::now() - start);
    run.cpuSeconds = static_cast<double>(child.CpuNs() - cpuBefore) / 1e9;
    run.rssKb = child.RssKb();
    return run;
}

// The host program on `channels` channels, store on (in the temporary folder, as a real
// site keeps its frames), fed a frame a second each.
std::optional<SparseRun> SparseHost(benchmark::State& state, int channels) {
    LineCount lines;
    const std::string store = (std::filesystem::temp_directory_path() /
                               ("vzbench-sparse-" + std::to_string(getpid()) + ".db"))
                                  .string();
    const auto removeStore = [&store] {
        for (const char* end : {"", "-wal", "-shm"}) {
            std::filesystem::remove(store + end);
        }
    };
    std::optional<SparseRun> run;
    {
        Host host(channels, {"--store", store}, lines.Callback());
        if (!Fails(state, host.ok, "the host program did not start")) {
            std::this_thread::sleep_for(milliseconds(300));
            run = FeedAndMeasure(state, *host.child, host.listener.Connections(), lines);
            host.Quit();
        }
    }
    removeStore();
    return run;
}

// The anchor on `channels` connections, fed the same way.
std::optional<SparseRun> SparseAnchor(benchmark::State& state, int channels) {
    LineCount lines;
    Listener listener;
    Child child(
        {VZ_ANCHOR_PATH, "epoll-lines", std::to_string(listener.Port()), std::to_string(channels)},
        lines.Callback());
    if (Fails(state, child.Started() && listener.Accept(channels), "the anchor did not start")) {
        return std::nullopt;
    }
    std::this_thread::sleep_for(milliseconds(300));
    std::optional<SparseRun> run = FeedAndMeasure(state, child, listener.Connections(), lines);
    for (int fd : listener.Connections()) {
        shutdown(fd, SHUT_WR);
    }
    child.Wait(milliseconds(10000));
    return run;
}

// Resident memory in all, on one channel, and a channel: what each channel past the first
// adds to the same program on one channel (so the program's own fixed cost, its libraries
// and its store, is not spread over the channels).
void SetMemoryCounters(benchmark::State& state, long oneKb, long allKb, int channels) {
    state.counters["rss_mb"] = static_cast<double>(allKb) / 1024.0;
    state.counters["one_channel_rss_mb"] = static_cast<double>(oneKb) / 1024.0;
    state.counters["rss_kb_per_channel"] = static_cast<double>(allKb - oneKb) / (channels - 1);
}

// The CPU of the run on kSparseChannels, and its memory (SetMemoryCounters).
template <class RunOn>
void MeasureSparse(benchmark::State& state, RunOn runOn) {
    for (auto _ : state) {
        const std::optional<SparseRun> one = runOn(state, 1);
        const std::optional<SparseRun> all = one ? runOn(state, kSparseChannels) : std::nullopt;
        if (!all) {
            return;
        }
        state.SetIterationTime(all->seconds);
        state.counters["cpu_percent"] = 100.0 * all->cpuSeconds / all->seconds;
        state.counters["cpu_us_per_frame"] =
            all->cpuSeconds * 1e6 / static_cast<double>(all->frames);
        SetMemoryCounters(state, one->rssKb, all->rssKb, kSparseChannels);
        state.counters["rss_growth_mb"] = static_cast<double>(all->rssKb - all->warmRssKb) / 1024.0;
    }
}

void BM_E2ESparse1000(benchmark::State& state) {
    RaiseOwnDescriptorLimit();
    MeasureSparse(state, SparseHost);
}

void BM_E2ESparse1000Anchor(benchmark::State& state) {
    RaiseOwnDescriptorLimit();
    MeasureSparse(state, SparseAnchor);
}

// The program with -q on `channels` channels, a frame sent on each once all connected:
// the time from its start to all connected, and its resident memory once it decoded the
// frames; nothing when it failed.
struct StartRun {
    double seconds = 0;
    long rssKb = 0;
};

std::optional<StartRun> StartHost(benchmark::State& state, int channels) {
    Host host(channels, {"-q"}, {}, {}, milliseconds(120000));
    if (Fails(state, host.ok, "the channels did not start")) {
        return std::nullopt;
    }
    StartRun run;
    run.seconds = Seconds(SteadyClock::now() - host.started);
    if (Fails(state, FeedSparse(host.listener.Connections(), channels * 2, 1), "send failed")) {
        return std::nullopt;
    }
    std::this_thread::sleep_for(milliseconds(1000));
    run.rssKb = host.child->RssKb();
    if (Fails(state, host.Quit() == 2L * channels, "frames were not decoded")) {
        return std::nullopt;
    }
    return run;
}

// 10,000 channels (no frame output) from the start of the program to every one
// connected; then two frames on each, every one decoded, and the memory the program holds
// a channel beyond what it holds on one channel treated the same way.
void BM_E2EStart10k(benchmark::State& state) {
    constexpr int kChannels = 10000;
    RaiseOwnDescriptorLimit();
    if (Fails(state, DescriptorLimit() > kChannels + 100,
              "the hard descriptor limit is below 10,100")) {
        return;
    }
    for (auto _ : state) {
        const std::optional<StartRun> one = StartHost(state, 1);
        const std::optional<StartRun> all = one ? StartHost(state, kChannels) : std::nullopt;
        if (!all) {
            return;
        }
        state.SetIterationTime(all->seconds);
        SetMemoryCounters(state, one->rssKb, all->rssKb, kChannels);
        state.counters["threads"] = kChannels;
    }
}

BENCHMARK(BM_E2ESparse1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E2ESparse1000Anchor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E2EStart10k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- 64 idle channels ---

void BM_E2EIdle(benchmark::State& state) {
    Host host(64, {}, [](std::string_view, SteadyClock::time_point) {});
    if (Fails(state, host.ok, "the host program did not start")) {
        return;
    }
    std::this_thread::sleep_for(milliseconds(300));
    for (auto _ : state) {
        const std::int64_t before = host.child->CpuNs();
        const auto start = SteadyClock::now();
        std::this_thread::sleep_for(milliseconds(2000));
        const double cpu = static_cast<double>(host.child->CpuNs() - before) / 1e9;
        const double took = Seconds(SteadyClock::now() - start);
        state.SetIterationTime(took);
        state.counters["cpu_percent"] = 100.0 * cpu / took;
    }
}

BENCHMARK(BM_E2EIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- stdout not read: the channel keeps reading, and SIGTERM ends the run ---

void BM_E2EStalledStop(benchmark::State& state) {
    Host host(1, {}, {});  // stdout is never read
    if (Fails(state, host.ok, "the host program did not start")) {
        return;
    }
    const int fd = host.listener.Connections()[0];
    const int small = 64 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const Stream s = MixedStreamOnce();
    for (auto _ : state) {
        // 4 MiB, which a channel that stopped reading would not take off the socket.
        if (Fails(state, FeedAll({fd}, s.bytes, 64), "the channel stopped reading")) {
            return;
        }
        const auto start = SteadyClock::now();
        kill(host.child->Pid(), SIGTERM);
        if (Fails(state, host.child->Wait(milliseconds(20000)) == 0, "the run did not end")) {
            return;
        }
        state.SetIterationTime(Seconds(SteadyClock::now() - start));
    }
}

BENCHMARK(BM_E2EStalledStop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
