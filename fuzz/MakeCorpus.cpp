// Writes the seed corpus of every fuzz target at build time, so that no binary seeds live
// in the repository. The frames come from the module's own test generators, called on a
// channel object at a few clock times; each piece a generator appends is one frame.
//
// make_corpus OUT-FOLDER [CONFIG-FILE...]: OUT-FOLDER/<target>/ for every target; the
// configuration files join the seeds of the config target.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/ExByteArray.h"
#include "host/HostSide.h"
#include "platform/Clock.h"
#include "platform/Time.h"
#include "vhf/VHFAcq.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

struct Generator {
    const char* name;
    void (CVHFAcq::*member)();
    bool text;  // a frame of the character protocol
};

const Generator kGenerators[] = {
    {"self", &CVHFAcq::GetSelfReport, false},
    {"self1", &CVHFAcq::GetSelfReport1, false},
    {"wind", &CVHFAcq::GetWindReport, false},
    {"wind1", &CVHFAcq::GetWindReport1, false},
    {"hourhis", &CVHFAcq::GetHourHisReport, false},
    {"srccode", &CVHFAcq::GetSrcCodeData, false},
    {"kvsr-self", &CVHFAcq::GetKVSRSelfReport, true},
    {"kvsr-bcd-self", &CVHFAcq::GetKVSRBDSelfReport, true},
    {"kvsr-call", &CVHFAcq::GetKVSRCallReport, true},
    {"kvsr-req-ch", &CVHFAcq::GetKVSRReqChReport, true},
    {"kvsr-req-sensor", &CVHFAcq::GetKVSRReqSensorParaReport, true},
    {"kvsr-ack-modi", &CVHFAcq::GetKVSRAckModiWBaseReport, true},
    {"kvsr-his", &CVHFAcq::GetKVSRHisDataReport, true},
    {"kvsr-req-rain", &CVHFAcq::GetKVSRReqRainPara, true},
    {"kvsr-conf-rain", &CVHFAcq::GetKVSRConfRainPara, true},
};

// Clock times: on the hour (wind frames then carry their long items) and five past.
const CTime kTimes[] = {CTime(2026, 3, 14, 10, 0, 0), CTime(2026, 3, 14, 10, 5, 0)};

std::vector<Bytes> Run(const Generator& generator, const CTime& at) {
    platform::CClock::Set(at.GetTime());
    CVHFAcq channel(nullptr);
    channel.m_nChannel = 5;
    std::vector<Bytes> pieces;
    host::Side(channel).SetReceiveTrace([&pieces](std::span<const std::uint8_t> bytes) {
        pieces.emplace_back(bytes.begin(), bytes.end());
    });
    (channel.*generator.member)();
    return pieces;
}

class Writer {
public:
    explicit Writer(fs::path root) : m_root(std::move(root)) {}
    void Put(const std::string& target, const std::string& name, const Bytes& bytes) {
        const fs::path folder = m_root / target;
        fs::create_directories(folder);
        std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        m_ok = m_ok && static_cast<bool>(out);
    }
    void Put(const std::string& target, const std::string& name, const std::string& text) {
        Put(target, name, Bytes(text.begin(), text.end()));
    }
    bool Ok() const { return m_ok; }

private:
    fs::path m_root;
    bool m_ok = true;
};

Bytes Join(const std::vector<Bytes>& pieces) {
    Bytes all;
    for (const Bytes& piece : pieces) {
        all.insert(all.end(), piece.begin(), piece.end());
    }
    return all;
}

Bytes With(std::initializer_list<std::uint8_t> head, const Bytes& tail) {
    Bytes out(head);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

void FrameSeeds(Writer& writer) {
    std::vector<Bytes> binary;
    std::vector<Bytes> text;
    for (const Generator& generator : kGenerators) {
        for (std::size_t t = 0; t < std::size(kTimes); ++t) {
            const std::vector<Bytes> pieces = Run(generator, kTimes[t]);
            if (pieces.empty()) {
                continue;
            }
            const std::string name = std::string(generator.name) + "-" + std::to_string(t);
            const std::string target = generator.text ? "text" : "bin";
            // The first piece alone, raw and with the repair mode, and all pieces together.
            writer.Put(target, name + "-one", With({0}, pieces.front()));
            writer.Put(target, name + "-one-repair", With({1}, pieces.front()));
            writer.Put(target, name + "-all", With({0}, Join(pieces)));
            (generator.text ? text : binary).push_back(Join(pieces));

            // The receive pass: whole, and cut into reads of 1, 7 and 200 bytes.
            const Bytes all = Join(pieces);
            writer.Put("receive", name + "-whole", With({2, 0}, all));
            writer.Put("receive", name + "-cut", With({3, 3, 1, 7, 200}, all));
            writer.Put("receive", name + "-lost", With({4, 1, 0xFF}, all));
        }
    }
    // Both kinds of frame in one stream, with noise between them and a read past the bound.
    Bytes mixed;
    for (std::size_t i = 0; i < binary.size() || i < text.size(); ++i) {
        if (i < binary.size()) {
            mixed.insert(mixed.end(), binary[i].begin(), binary[i].end());
        }
        mixed.insert(mixed.end(), {0x00, 0x7E, 0x7E, 0x55, 'S', 'T'});
        if (i < text.size()) {
            mixed.insert(mixed.end(), text[i].begin(), text[i].end());
        }
    }
    writer.Put("receive", "mixed", With({2, 3, 0xF2, 0xFE, 13}, mixed));
    writer.Put("receive", "mixed-text-first", With({3, 0}, mixed));
    writer.Put("bin", "mixed", With({0}, mixed));
    writer.Put("text", "mixed", With({0}, mixed));
}

void ParameterSeeds(Writer& writer) {
    const char* const texts[] = {
        "SLEEP:20 ACTIVE:8 CMD:2 TEST WIND1",
        "sleep:20",
        "SLEEP: 20",
        "SLEEP:20s",
        "SLEEP:x",
        "CMD:2 SLEEP:",
        "SLEEP:-3",
        "TEST SELF1",
        "TEST WIND2 SELF",
        "WIND1 TEST",
        "LATEST CODE",
        "TEST SELF SLEEP:30",
        "SLEEP:99999999999999999999 ACTIVE:-99999999999 CMD:+7",
        "\xCC\xD8\xB8\xDF sleep:\t\n15 test wind2",
        "",
    };
    int n = 0;
    for (const char* text : texts) {
        writer.Put("params", "param-" + std::to_string(n++), std::string(text));
    }
}

// Operation sequences of the byte-array target: growth past the kept size, removals from
// the front and the middle, appends of its own bytes, copies.
void ByteArraySeeds(Writer& writer) {
    const std::vector<Bytes> seeds = {
        {0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 3, 4, 2, 1, 2},
        {1, 60, 0xAA, 3, 200, 3, 200, 5, 0, 40, 2, 2, 0x80, 4},
        {1, 40, 0x7E, 5, 3, 250, 6, 1, 8, 2, 0xFF, 0x7F, 1, 255, 0, 3, 255},
        {0, 4, 0x7E, 0x7E, 0x7E, 0x10, 5, 1, 2, 5, 0, 255, 7, 0, 6, 0, 4, 8},
    };
    int n = 0;
    for (const Bytes& seed : seeds) {
        writer.Put("bytearray", "ops-" + std::to_string(n++), seed);
    }
}

void ConfigSeeds(Writer& writer, int argc, char** argv) {
    writer.Put("config", "minimal.toml",
               std::string("[[channel]]\nnumber = 1\nport = \"/dev/null\"\n"));
    writer.Put(
        "config", "full.toml",
        std::string("[[channel]]\nnumber = 1\nname = \"A\"\nport = \"tcp://127.0.0.1:4001\"\n"
                    "baud = 9600\nprotocols = [\"BIN\", \"TEXT\"]\nrelay_protocols = \"RAW\"\n"
                    "retry_minutes = 0\nparam = \"TEST SELF\"\n"
                    "[[channel]]\nnumber = 2\nport = \"/dev/ttyS0\"\n"
                    "[[rtu]]\nnumber = 10\nname = \"r\"\nprotocol = \"RAW\"\nchannel = 2\n"));
    writer.Put("config", "twice.toml",
               std::string("[[channel]]\nnumber = 1\nport = \"a\"\n[[channel]]\nnumber = 1\nport = "
                           "\"b\"\n[[rtu]]\nnumber = 3\n[[rtu]]\nnumber = 3\n"));
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        writer.Put("config", fs::path(argv[i]).filename().string(), text);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT-FOLDER [CONFIG-FILE...]\n", argv[0]);
        return 2;
    }
    Writer writer{fs::path(argv[1])};
    FrameSeeds(writer);
    ParameterSeeds(writer);
    ByteArraySeeds(writer);
    ConfigSeeds(writer, argc, argv);
    platform::CClock::UseSystemTime();
    if (!writer.Ok()) {
        std::fprintf(stderr, "%s: cannot write the corpus under %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
