// The host program's configuration loader: what a good file gives, and that every bad
// file is refused with one line naming the file, line and key.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "apps/vhfhost/config/Config.h"
#include "apps/vhfhost/config/ParamCheck.h"

namespace {

using vhfhost::HostConfig;
using vhfhost::ParseConfig;

bool Known(const std::string& name) {
    static const std::set<std::string> names{"BIN", "TEXT", "RAW"};
    return names.count(name) > 0;
}

TEST(VhfhostConfig, ReadsChannelsAndRtusWithDefaults) {
    const char* text = R"(
[[channel]]
number = 1
name = "North"
port = "/dev/ttyUSB0"
baud = 19200
protocols = ["TEXT", "BIN"]
relay_protocols = "RAW"
retry_minutes = 2
param = "SLEEP:20 TEST"

[[channel]]
number = 4
type = "ECHO"
port = "tcp://127.0.0.1:4001"

[[rtu]]
number = 10
protocol = "RAW"

[[rtu]]
number = 11
name = "weir"
channel = 4
)";
    std::string error;
    const std::optional<HostConfig> config = ParseConfig(text, "site.toml", Known, error);
    ASSERT_TRUE(config) << error;
    ASSERT_EQ(config->channels.size(), 2u);
    const auto& a = config->channels[0];
    EXPECT_EQ(a.number, 1);
    EXPECT_EQ(a.name, "North");
    EXPECT_EQ(a.port, "/dev/ttyUSB0");
    EXPECT_EQ(a.baud, 19200);
    EXPECT_EQ(a.protocols, "TEXT BIN");
    EXPECT_EQ(a.relayProtocols, "RAW");
    EXPECT_EQ(a.retryMinutes, 2);
    EXPECT_EQ(a.param, "SLEEP:20 TEST");
    EXPECT_EQ(a.type, "VHF");
    EXPECT_EQ(a.line, 2);
    const auto& b = config->channels[1];
    EXPECT_EQ(b.type, "ECHO");
    EXPECT_EQ(b.name, "VHF4");
    EXPECT_EQ(b.baud, 9600);
    EXPECT_EQ(b.protocols, "BIN TEXT");
    EXPECT_EQ(b.relayProtocols, "");
    EXPECT_EQ(b.retryMinutes, 5);
    EXPECT_EQ(b.param, "");

    ASSERT_EQ(config->rtus.size(), 2u);
    EXPECT_EQ(config->rtus[0].channel, 1);  // the first channel by default
    EXPECT_EQ(config->rtus[1].protocol, "RAW");
    EXPECT_EQ(config->rtus[1].channel, 4);
    EXPECT_EQ(config->FindRtu(11)->name, "weir");
    EXPECT_EQ(config->FindRtu(12), nullptr);
}

struct BadCase {
    const char* what;
    const char* text;
    const char* message;  // the one error line, whole
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.what;
}

class VhfhostBadConfig : public ::testing::TestWithParam<BadCase> {};

TEST_P(VhfhostBadConfig, IsRefusedWithOneLineNamingTheKey) {
    std::string error;
    EXPECT_FALSE(ParseConfig(GetParam().text, "site.toml", Known, error));
    EXPECT_EQ(error, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VhfhostBadConfig,
    ::testing::Values(
        BadCase{"rtu without a channel", "[[rtu]]\nnumber = 1\nchannel = 1\n",
                "site.toml:3: rtu[0].channel: no channel 1"},
        BadCase{"rtu in a file with no channel", "[[rtu]]\nnumber = 1\n",
                "site.toml:1: rtu[0].channel: no channel to send on (the file has no "
                "[[channel]] table)"},
        BadCase{"channel not a table", "channel = 3\n",
                "site.toml:1: channel: expected [[channel]] tables"},
        BadCase{"missing port", "[[channel]]\nnumber = 1\n",
                "site.toml:1: channel[0].port: missing"},
        BadCase{"empty port", "[[channel]]\nnumber = 1\nport = \"\"\n",
                "site.toml:3: channel[0].port: empty"},
        BadCase{"missing number", "[[channel]]\nport = \"/dev/x\"\n",
                "site.toml:1: channel[0].number: missing"},
        BadCase{"number as text", "[[channel]]\nnumber = \"1\"\nport = \"/dev/x\"\n",
                "site.toml:2: channel[0].number: expected an integer, got a string"},
        BadCase{"negative retry",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\nretry_minutes = -1\n",
                "site.toml:4: channel[0].retry_minutes: -1 is out of range (0 to 2147483647)"},
        BadCase{"baud zero", "[[channel]]\nnumber = 1\nport = \"/dev/x\"\nbaud = 0\n",
                "site.toml:4: channel[0].baud: 0 is out of range (1 to 2147483647)"},
        BadCase{"number too big", "[[channel]]\nnumber = 4294967296\nport = \"/dev/x\"\n",
                "site.toml:2: channel[0].number: 4294967296 is out of range (0 to "
                "2147483647)"},
        BadCase{"unknown key", "[[channel]]\nnumber = 1\nport = \"/dev/x\"\nprotocol = \"BIN\"\n",
                "site.toml:4: channel[0].protocol: unknown key (known: number, type, name, "
                "port, baud, data_bits, parity, stop_bits, flow, protocols, relay_protocols, "
                "retry_minutes, param, timezone)"},
        BadCase{"channel type not a name",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\ntype = \"VHF 2\"\n",
                "site.toml:4: channel[0].type: expected a channel type name (up to 64 letters, "
                "digits, _ or -)"},
        BadCase{"unknown top-level key", "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[radio]\n",
                "site.toml:4: radio: unknown key (known: channel, rtu, http, store, mqtt, control, "
                "relay, point)"},
        BadCase{"unknown zone",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\ntimezone = \"Mars/Olympus\"\n",
                "site.toml:4: channel[0].timezone: \"Mars/Olympus\" is not a time zone of the "
                "system's database (an IANA name such as Asia/Shanghai or UTC)"},
        BadCase{"point without a name",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[[point]]\nkind = \"wind\"\n"
                "item = \"0x0B\"\n",
                "site.toml:4: point[0].name: missing"},
        BadCase{"point scale as text",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[[point]]\nkind = \"wind\"\n"
                "item = \"0x0B\"\nname = \"w\"\nscale = \"10\"\n",
                "site.toml:8: point[0].scale: expected a finite number, got a string"},
        BadCase{"point kind byte out of range",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[[point]]\nkind = \"wind\"\n"
                "item = \"0x0B\"\nname = \"w\"\nitem_kind = 256\n",
                "site.toml:8: point[0].item_kind: 256 is out of range (0 to 255)"},
        BadCase{"store not a table",
                "store = \"x.db\"\n[[channel]]\nnumber = 1\nport = \"/dev/x\"\n",
                "site.toml:1: store: expected a [store] table"},
        BadCase{"store without path", "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[store]\n",
                "site.toml:4: store.path: missing"},
        BadCase{
            "mqtt unknown key",
            "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[mqtt]\nurl = \"mqtt://b\"\npassword "
            "= \"x\"\n",
            "site.toml:6: mqtt.password: unknown key (known: url, prefix, client_id, qos, user, "
            "password_file, tls, ca_file, cert_file, key_file, rate, points, commands)"},
        BadCase{"mqtt qos 3",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[mqtt]\nurl = \"mqtt://b\"\nqos = 3\n",
                "site.toml:6: mqtt.qos: 3 is out of range (0 to 2)"},
        BadCase{
            "mqtt rate zero",
            "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[mqtt]\nurl = \"mqtt://b\"\nrate = 0\n",
            "site.toml:6: mqtt.rate: expected a positive number of messages a second"},
        BadCase{
            "mqtt certificate without key",
            "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[mqtt]\nurl = \"mqtts://b\"\ncert_file "
            "= \"c.pem\"\n",
            "site.toml:4: mqtt: cert_file and key_file go together"},
        BadCase{"unknown protocol",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\nprotocols = \"BIN, FOO\"\n",
                "site.toml:4: channel[0].protocols: unknown protocol \"FOO\" (known: BIN, "
                "TEXT, RAW)"},
        BadCase{"protocol array of numbers",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\nprotocols = [1]\n",
                "site.toml:4: channel[0].protocols: expected protocol names, got an integer"},
        BadCase{"duplicate channel",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[[channel]]\nnumber = 1\nport = "
                "\"/dev/y\"\n",
                "site.toml:5: channel[1].number: channel 1 is configured twice"},
        BadCase{"rtu protocol unknown",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[[rtu]]\nnumber = 3\nprotocol = "
                "\"XYZ\"\n",
                "site.toml:6: rtu[0].protocol: unknown protocol \"XYZ\" (known: BIN, TEXT, "
                "RAW)"},
        BadCase{"rtu on a channel not configured",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[[rtu]]\nnumber = 3\nchannel = 2\n",
                "site.toml:6: rtu[0].channel: no channel 2"},
        BadCase{"baud not standard",
                "[[channel]]\nnumber = 1\nname = \"A\"\nport = \"/dev/x\"\nbaud = 12345\n",
                "site.toml:5: channel[0].baud: 12345 is not a standard baud rate (50 to 4000000)"},
        BadCase{"port text not valid", "[[channel]]\nnumber = 1\nport = \"tcp://host:99999\"\n",
                "site.toml:3: channel[0].port: port \"tcp://host:99999\": \"99999\" is not a port "
                "number (1 to 65535)"},
        BadCase{"duplicate rtu",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[[rtu]]\nnumber = 3\n[[rtu]]\nnumber "
                "= 3\n",
                "site.toml:7: rtu[1].number: RTU 3 is configured twice"},
        BadCase{"http listen not an address",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[http]\nlisten = \"web.lan:80\"\n",
                "site.toml:5: http.listen: \"web.lan:80\": the host must be localhost or a "
                "numeric IPv4 or IPv6 address"},
        BadCase{"http unknown key",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[http]\nport = 80\n",
                "site.toml:5: http.port: unknown key (known: listen, users, cert, key)"},
        BadCase{"http cert without key",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[http]\ncert = \"c.pem\"\n",
                "site.toml:4: http: cert and key go together"},
        BadCase{"http users file missing",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[http]\nusers = \"/nonexistent/u\"\n",
                "site.toml:5: http.users: cannot read /nonexistent/u (No such file or directory)"},
        BadCase{"mqtt url websocket",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[mqtt]\nurl = \"ws://x:1\"\n",
                "site.toml:5: mqtt.url: \"ws://x:1\" is not a broker url (unknown scheme; "
                "expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT])"},
        BadCase{
            "mqtt url tcp",
            "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[mqtt]\nurl = \"tcp://localhost:1883\"\n",
            "site.toml:5: mqtt.url: \"tcp://localhost:1883\" is not a broker url (unknown "
            "scheme; expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT])"},
        BadCase{"mqtt url without scheme",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[mqtt]\nurl = \"localhost:1883\"\n",
                "site.toml:5: mqtt.url: \"localhost:1883\" is not a broker url (no scheme; "
                "expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT])"},
        BadCase{
            "mqtt url port out of range",
            "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[mqtt]\nurl = "
            "\"mqtt://localhost:99999\"\n",
            "site.toml:5: mqtt.url: \"mqtt://localhost:99999\" is not a broker url (port is "
            "not a number from 1 to 65535; expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT])"},
        // The password is not repeated in the message.
        BadCase{"mqtt url with a password",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[mqtt]\nurl = "
                "\"mqtt://user:pw@localhost\"\n",
                "site.toml:5: mqtt.url: \"mqtt://user:***@localhost\" is not a broker url (a user "
                "or password goes in the user and password_file keys, not in the url; expected "
                "mqtt://HOST[:PORT] or mqtts://HOST[:PORT])"},
        BadCase{
            "store in a missing folder",
            "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[store]\npath = \"/nonexistent/x.db\"\n",
            "site.toml:5: store.path: the folder /nonexistent does not exist"},
        BadCase{"store on a device",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[store]\npath = \"/dev/null\"\n",
                "site.toml:5: store.path: /dev/null is not a regular file (a store is a file of "
                "its own)"},
        BadCase{"port the pty multiplexer", "[[channel]]\nnumber = 1\nport = \"/dev/ptmx\"\n",
                "site.toml:3: channel[0].port: /dev/ptmx is not a serial line (name the device "
                "of the line itself)"},
        BadCase{"two channels on one device",
                "[[channel]]\nnumber = 1\nport = \"/dev/null\"\n[[channel]]\nnumber = 2\nport = "
                "\"/dev/../dev/null\"\n",
                "site.toml:6: channel[1].port: /dev/../dev/null is already the port of channel 1"},
        BadCase{"parity unknown", "[[channel]]\nnumber = 1\nport = \"/dev/x\"\nparity = \"mark\"\n",
                "site.toml:4: channel[0].parity: \"mark\" is not one of none, even, odd"},
        BadCase{"flow unknown", "[[channel]]\nnumber = 1\nport = \"/dev/x\"\nflow = true\n",
                "site.toml:4: channel[0].flow: expected one of none, rtscts, xonxoff, got a "
                "boolean"},
        BadCase{"data bits out of range",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\ndata_bits = 9\n",
                "site.toml:4: channel[0].data_bits: 9 is out of range (5 to 8)"},
        BadCase{"stop bits out of range",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\nstop_bits = 0\n",
                "site.toml:4: channel[0].stop_bits: 0 is out of range (1 to 2)"},
        BadCase{"unquoted path", "[[channel]]\nnumber = 1\nport = /dev/ttyS0\n",
                "site.toml:3:8: Error while parsing value: could not determine value type (text "
                "goes in double quotes: key = \"...\")"},
        BadCase{"relay to a channel without relay protocols",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[[channel]]\nnumber = 2\nport = "
                "\"/dev/y\"\n[[relay]]\nfrom = 1\nto = 2\n",
                "site.toml:9: relay[0].to: channel 2 has no relay_protocols (BIN makes its "
                "relay frames)"},
        BadCase{"relay from no channel",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[[relay]]\nfrom = 3\nto = 1\n",
                "site.toml:5: relay[0].from: no channel 3"},
        BadCase{"relay stations not a list",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[[relay]]\nfrom = 1\nto = 1\n"
                "stations = 7\n",
                "site.toml:7: relay[0].stations: expected a list of texts"},
        BadCase{"control socket not absolute",
                "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[control]\nsocket = \"run/x\"\n",
                "site.toml:5: control.socket: expected an absolute path"},
        BadCase{"unquoted word taken for a boolean", "[[channel]]\nnumber = 1\nname = foo\n",
                "site.toml:3:9: Error while parsing boolean: expected 'false', saw 'fo' (text "
                "goes in double quotes: key = \"...\")"}),
    [](const ::testing::TestParamInfo<BadCase>& param) {
        std::string name = param.param.what;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(VhfhostConfig, HttpListenIsReadAndOffByDefault) {
    vhfhost::ConfigProblems error;
    const char* base = "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n";
    const std::optional<HostConfig> off = ParseConfig(base, "site.toml", Known, error);
    ASSERT_TRUE(off) << ::testing::PrintToString(error.errors);
    EXPECT_EQ(off->httpListen, "");
    const std::optional<HostConfig> on = ParseConfig(
        std::string(base) + "[http]\nlisten = \"127.0.0.1:9105\"\n", "site.toml", Known, error);
    ASSERT_TRUE(on) << ::testing::PrintToString(error.errors);
    EXPECT_EQ(on->httpListen, "127.0.0.1:9105");
}

TEST(VhfhostConfig, SerialLineKeysAreRead) {
    const char* text =
        "[[channel]]\nnumber = 1\nport = \"/dev/x\"\nbaud = 19200\ndata_bits = 7\n"
        "parity = \"even\"\nstop_bits = 2\nflow = \"rtscts\"\n"
        "[[channel]]\nnumber = 2\nport = \"/dev/y\"\n";
    vhfhost::ConfigProblems problems;
    const std::optional<HostConfig> config = ParseConfig(text, "site.toml", Known, problems);
    ASSERT_TRUE(config) << ::testing::PrintToString(problems.errors);
    EXPECT_EQ(config->channels[0].Serial().Describe(), "19200 7E2 rtscts");
    EXPECT_EQ(config->channels[1].Serial().Describe(), "9600 8N1");
    EXPECT_FALSE(config->channels[0].SameSettings(config->channels[1]));
}

// Settings that work but are most likely not meant: a device path taken from the working
// folder, line settings a TCP server ignores, and an endpoint open to other machines.
TEST(VhfhostConfig, DoubtfulPortsAndListenAddressesWarn) {
    const char* text =
        "[[channel]]\nnumber = 1\nport = \"ttyUSB0\"\n"
        "[[channel]]\nnumber = 2\nport = \"tcp://10.0.0.5:4001\"\nbaud = 9600\n"
        "[http]\nlisten = \"0.0.0.0:9105\"\n";
    vhfhost::ConfigProblems problems;
    const std::optional<HostConfig> config = ParseConfig(text, "site.toml", Known, problems);
    ASSERT_TRUE(config) << ::testing::PrintToString(problems.errors);
    EXPECT_THAT(problems.warnings,
                ::testing::ElementsAre(
                    "site.toml:3: channel[0].port: \"ttyUSB0\" is a relative path, taken from the "
                    "working folder (did you mean /dev/ttyUSB0?)",
                    "site.toml:7: channel[1].baud: ignored on a TCP port (the serial server sets "
                    "the line)",
                    "site.toml:9: http.listen: 0.0.0.0:9105 is reachable from other machines; set "
                    "[http] users and cert/key so that only known users read it, over TLS"));
    // localhost is the loopback address, and warns of nothing.
    const std::optional<HostConfig> local = ParseConfig(
        "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[http]\nlisten = \"localhost:9105\"\n",
        "site.toml", Known, problems);
    ASSERT_TRUE(local) << ::testing::PrintToString(problems.errors);
    EXPECT_THAT(problems.warnings, ::testing::IsEmpty());
}

TEST(VhfhostConfig, EveryErrorIsReportedNotOnlyTheFirst) {
    const char* text =
        "[[channel]]\nnumber = 1\nport = \"/dev/x\"\nbaud = 7\nprotocols = \"FOO\"\nspeed = 1\n"
        "[[channel]]\nnumber = 1\nport = \"/dev/y\"\n"
        "[[rtu]]\nnumber = 3\nchannel = 9\n";
    vhfhost::ConfigProblems problems;
    EXPECT_FALSE(ParseConfig(text, "site.toml", Known, problems));
    EXPECT_THAT(problems.errors,
                ::testing::ElementsAre(
                    ::testing::StartsWith("site.toml:6: channel[0].speed: unknown key"),
                    "site.toml:5: channel[0].protocols: unknown protocol \"FOO\" (known: BIN, "
                    "TEXT, RAW)",
                    "site.toml:4: channel[0].baud: 7 is not a standard baud rate (50 to 4000000)",
                    "site.toml:8: channel[1].number: channel 1 is configured twice",
                    "site.toml:12: rtu[0].channel: no channel 9"));
}

TEST(VhfhostConfig, ErrorsAreBoundedAndTheRestCounted) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text += "[[channel]]\nnumber = -1\nport = \"/dev/x\"\n";
    }
    vhfhost::ConfigProblems problems;
    EXPECT_FALSE(ParseConfig(text, "site.toml", Known, problems));
    ASSERT_EQ(problems.errors.size(), vhfhost::kMaxConfigErrors + 1);
    EXPECT_EQ(problems.errors.back(), "site.toml: 150 more error(s) not shown");
}

// A channel that runs but most likely not as meant: the file, the line and the word.
TEST(VhfhostConfig, DoubtfulSettingsGiveWarningsAndTheConfigurationStands) {
    const char* text = R"([[channel]]
number = 1
port = "/dev/x"
protocols = ""
param = "SLEEP:abc TEST BOGUS"

[[channel]]
number = 2
port = "/dev/y"
protocols = []
param = "SLEEP:0 SLEP:15"

[[channel]]
number = 3
port = "/dev/z"
protocols = ["RAW"]
param = "SLEEP:4 ACTIVE:5 CMD:90000"
retry_minutes = 0

# Another module's parameter text is its own: not read as VHF's.
[[channel]]
number = 4
type = "ECHO"
port = "/dev/w"
param = "SLEP:15 whatever"
)";
    vhfhost::ConfigProblems problems;
    const std::optional<HostConfig> config = ParseConfig(text, "site.toml", Known, problems);
    ASSERT_TRUE(config) << ::testing::PrintToString(problems.errors);
    EXPECT_EQ(config->channels.size(), 4u);
    EXPECT_EQ(config->channels[0].param, "SLEEP:abc TEST BOGUS");  // kept as written
    EXPECT_EQ(config->warnings, problems.warnings);
    EXPECT_THAT(
        problems.warnings,
        ::testing::ElementsAre(
            "site.toml:4: channel[0].protocols: empty; the channel can never decode a frame",
            "site.toml:5: channel[0].param: \"SLEEP:abc\": number missing (the module reads 0)",
            "site.toml:5: channel[0].param: unknown generator \"BOGUS\" after TEST (known: "
            "SELF1, SELF, WIND1, WIND2, CODE; the module runs SELF)",
            "site.toml:10: channel[1].protocols: empty; the channel can never decode a frame",
            "site.toml:11: channel[1].param: \"SLEEP:0\": out of range (1 to 86400 seconds)",
            "site.toml:11: channel[1].param: unknown word \"SLEP:15\"",
            "site.toml:16: channel[2].protocols: RAW takes no received frames; the channel can "
            "never decode a frame",
            "site.toml:17: channel[2].param: \"CMD:90000\": out of range (1 to 86400 seconds)",
            "site.toml:17: channel[2].param: SLEEP (4 s) is not above ACTIVE (5 s)",
            "site.toml:18: channel[2].retry_minutes: 0 retries a failed command on every pass"));
}

struct ParamCase {
    const char* text;
    std::vector<std::string> problems;
};

TEST(VhfhostParamCheck, SaysWhatLooksWrongWordByWord) {
    const ParamCase cases[] = {
        {"", {}},
        {"SLEEP:20 ACTIVE:8 CMD:2 TEST WIND1", {}},
        {"sleep: 20 test self1", {}},
        {"TEST", {}},
        {"TEST SELF SLEEP:30", {}},
        {"SLEEP:86400", {}},
        {"SLEEP:86401", {"\"SLEEP:86401\": out of range (1 to 86400 seconds)"}},
        {"SLEEP:-3", {"\"SLEEP:-3\": out of range (1 to 86400 seconds)"}},
        {"SLEEP:99999999999999999999",
         {"\"SLEEP:99999999999999999999\": out of range (1 to "
          "86400 seconds)"}},
        {"SLEEP:20s", {"\"SLEEP:20s\": text after the number (the module reads 20)"}},
        {"CMD:2 SLEEP:", {"\"SLEEP:\": number missing (the module reads 0)"}},
        {"SLEEP: TEST", {"\"SLEEP:\": number missing (the module reads 0)"}},
        {"SLEEP:20 SLEEP:30", {"\"SLEEP:30\": repeated; only the first SLEEP: counts"}},
        {"SLEEP:5", {"SLEEP (5 s) is not above ACTIVE (5 s)"}},
        {"ACTIVE:20", {"SLEEP (15 s) is not above ACTIVE (20 s)"}},
        {"WIND1 TEST", {"\"WIND1\": a generator counts only after TEST"}},
        {"LATEST", {"unknown word \"LATEST\" (it holds TEST: the module turns test mode on)"}},
        {"TEST TEST", {"\"TEST\": repeated"}},
        {"TEST wind3",
         {"unknown generator \"wind3\" after TEST (known: SELF1, SELF, WIND1, WIND2, CODE; the "
          "module runs SELF)"}},
        {"SLEEP:20,ACTIVE:5;CMD:2", {}},
    };
    for (const ParamCase& c : cases) {
        EXPECT_EQ(vhfhost::CheckParamText(c.text), c.problems) << c.text;
    }
}

TEST(VhfhostConfig, ReadsStoreAndBroker) {
    const char* text = R"(
[[channel]]
number = 1
port = "/dev/x"
[store]
path = "/tmp/frames.db"
[mqtt]
url = "mqtts://broker.example"
prefix = "plant/north"
qos = 0
user = "north"
password_file = "/etc/vazara/mqtt.pass"
tls = true
rate = 50.5
)";
    vhfhost::ConfigProblems problems;
    const std::optional<HostConfig> config = ParseConfig(text, "site.toml", Known, problems);
    ASSERT_TRUE(config) << ::testing::PrintToString(problems.errors);
    ASSERT_TRUE(config->store);
    EXPECT_EQ(config->store->path, "/tmp/frames.db");
    ASSERT_TRUE(config->mqtt);
    EXPECT_EQ(config->mqtt->url, "mqtts://broker.example");
    EXPECT_EQ(config->mqtt->prefix, "plant/north");
    EXPECT_EQ(config->mqtt->qos, 0);
    EXPECT_EQ(config->mqtt->user, "north");
    EXPECT_EQ(config->mqtt->passwordFile, "/etc/vazara/mqtt.pass");
    EXPECT_TRUE(config->mqtt->tls);
    EXPECT_EQ(config->mqtt->rate, 50.5);
    EXPECT_EQ(config->mqtt->where, "site.toml:8: mqtt.url");
    EXPECT_TRUE(config->mqtt->clientId.empty());  // filled in when the forwarder starts

    const std::optional<HostConfig> plain =
        ParseConfig("[[channel]]\nnumber = 1\nport = \"/dev/x\"\n", "site.toml", Known, problems);
    ASSERT_TRUE(plain) << ::testing::PrintToString(problems.errors);
    EXPECT_FALSE(plain->store);
    EXPECT_FALSE(plain->mqtt);
}

TEST(VhfhostConfig, SyntaxErrorNamesFileLineAndColumn) {
    std::string error;
    EXPECT_FALSE(ParseConfig("[[channel]]\nnumber = = 1\n", "site.toml", Known, error));
    EXPECT_THAT(error, ::testing::StartsWith("site.toml:2:"));
}

TEST(VhfhostConfig, MissingFileIsNamed) {
    std::string error;
    EXPECT_FALSE(vhfhost::LoadConfig("/nonexistent/site.toml", Known, error));
    EXPECT_EQ(error, "/nonexistent/site.toml: cannot read the file (No such file or directory)");
}

}  // namespace

namespace {

TEST(VhfhostConfig, StoreRetentionAndBrokerPrefixAreCheckedWhereTheyAreWritten) {
    const std::string base = "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n";
    const std::string store = base + "[store]\npath = \"s.db\"\n";
    const std::string mqtt = base + "[mqtt]\nurl = \"mqtt://b\"\n";
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
        std::optional<long long> keep;
        std::optional<long long> maxSize;
    };
    const Case cases[] = {
        {store + "keep = \"30d\"\nmax_size = \"2G\"\n", "", 30 * 86400, 2LL << 30},
        {store + "keep = 3600\nmax_size = 1000000\n", "", 3600, 1000000},
        {store + "keep = \"12h\"\n", "", 12 * 3600, std::nullopt},
        {store + "keep = \"30 days\"\n", "site.toml:6: store.keep: expected an age such as",
         std::nullopt, std::nullopt},
        {store + "keep = \"0d\"\n", "site.toml:6: store.keep: expected an age such as",
         std::nullopt, std::nullopt},
        {store + "max_size = \"2X\"\n", "site.toml:6: store.max_size: expected a size",
         std::nullopt, std::nullopt},
        {store + "max_size = 4096\n", "site.toml:6: store.max_size: expected a size of at least",
         std::nullopt, std::nullopt},
        {store + "max_size = \"99999999999T\"\n", "site.toml:6: store.max_size: expected a size",
         std::nullopt, std::nullopt},
        {mqtt + "prefix = \"site/#\"\n", "site.toml:6: mqtt.prefix: \"site/#\" has a wildcard",
         std::nullopt, std::nullopt},
        {mqtt + "prefix = \"a/+/b\"\n", "site.toml:6: mqtt.prefix: \"a/+/b\" has a wildcard",
         std::nullopt, std::nullopt},
        {mqtt + "prefix = \"$SYS/x\"\n", "site.toml:6: mqtt.prefix: \"$SYS/x\" starts with '$'",
         std::nullopt, std::nullopt},
        {mqtt + "prefix = \"a\\u0000b\"\n", "site.toml:6: mqtt.prefix: \"a\\x00b\" has a NUL",
         std::nullopt, std::nullopt},
        {mqtt + "prefix = \"site/a$b\"\n", "", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        vhfhost::ConfigProblems problems;
        const std::optional<HostConfig> config = ParseConfig(c.text, "site.toml", Known, problems);
        if (!c.error.empty()) {
            EXPECT_FALSE(config) << c.text;
            ASSERT_EQ(problems.errors.size(), 1u) << c.text;
            EXPECT_THAT(problems.errors[0], ::testing::StartsWith(c.error));
            continue;
        }
        ASSERT_TRUE(config) << c.text << ::testing::PrintToString(problems.errors);
        if (config->store) {
            EXPECT_EQ(
                config->store->keep ? std::optional(config->store->keep->count()) : std::nullopt,
                c.keep);
            EXPECT_EQ(config->store->maxSize, c.maxSize);
        }
    }
}

TEST(VhfhostConfig, APasswordFileOthersCanReadIsWarnedAbout) {
    const std::string path = ::testing::TempDir() + "vzconfig-password";
    for (const mode_t mode : {0600, 0644}) {
        { std::ofstream(path) << "secret\n"; }
        chmod(path.c_str(), mode);
        vhfhost::ConfigProblems problems;
        const std::optional<HostConfig> config = ParseConfig(
            "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n[mqtt]\nurl = \"mqtt://b\"\nuser = "
            "\"u\"\npassword_file = \"" +
                path + "\"\n",
            "site.toml", Known, problems);
        ASSERT_TRUE(config);
        if (mode == 0600) {
            EXPECT_TRUE(problems.warnings.empty()) << ::testing::PrintToString(problems.warnings);
        } else {
            ASSERT_EQ(problems.warnings.size(), 1u);
            EXPECT_EQ(problems.warnings[0], "site.toml:7: mqtt.password_file: " + path +
                                                " is open to others (mode 0644); keep it to its "
                                                "owner (chmod 600)");
        }
    }
    std::remove(path.c_str());
}

}  // namespace
