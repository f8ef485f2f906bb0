// The forwarder on its own, from a store of frames to a real mosquitto: a login from a
// password file over TLS with the broker's certificate checked, and what a wrong
// password or a broker the CA does not vouch for gives, and a program that holds more
// descriptors than an fd_set has room for.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "Broker.h"
#include "TempDir.h"
#include "apps/vhfhost/broker/CommandTopic.h"
#include "apps/vhfhost/broker/Forwarder.h"
#include "apps/vhfhost/store/Store.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vztest::Broker;

// Drives the forwarder and the command topic's client in this process against real brokers. The
// fixture fills a temporary directory with a store of frames, certificates and password files, and
// its Config turns them into settings that should connect. A test then spoils at most one thing,
// hands the settings to Forward with a condition to wait for, and judges the reports that come
// back. ManyDescriptors takes up the low descriptor numbers; it is created after the broker has
// started and before the client under test, so that the client's socket gets a high number.
constexpr int kFrames = 300;
// This goes unquoted into a shell command in SetUp, so it must stay free of characters the shell
// would interpret.
constexpr const char* kPassword = "s3cret-Pa55";

class ForwarderTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can take the store,
    // certificates and password files for granted.
    void SetUp() override {
        ASSERT_TRUE(m_temp.Ok());
        m_store = Path("frames.db");
        std::string error;
        // The handle is local and is gone when SetUp returns, before Forward takes the same path.
        auto store = vhfhost::Store::Open(m_store, vhfhost::Store::Mode::ReadWrite, error);
        ASSERT_NE(store, nullptr) << error;
        std::vector<vhfhost::FrameRecord> frames(kFrames);
        // The second byte wraps after 255: frame 256 carries 0x00 like frame 0, and frame 299
        // carries 0x2B. It is receivedMs, 0 to 299, that tells the records apart; the stations
        // cycle through "0" to "6".
        for (int i = 0; i < kFrames; ++i) {
            frames[i].receivedMs = i;
            frames[i].frame.channel = 1;
            frames[i].frame.protocol = "BIN";
            frames[i].frame.station = std::to_string(i % 7);
            frames[i].frame.kind = "raw";
            frames[i].frame.bytes = {0x7E, static_cast<std::uint8_t>(i)};
        }
        ASSERT_TRUE(store->Insert(frames, error)) << error;
        // A CA, a broker certificate for 127.0.0.1 signed by it, and a CA of nobody's.
        const std::string d = m_dir.string();
        // The unnamed stream is closed at the end of the statement, so the text is on disk before
        // the script reads it. The address has to be the one Config dials, or the certificate
        // would not match the host.
        std::ofstream(Path("san.ext")) << "subjectAltName=IP:127.0.0.1\n";
        // The spaces at both ends matter, as the pieces are simply joined. With -nodes the keys
        // are written without a passphrase, so nothing prompts.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        // The steps are chained with && so that the first failure ends the chain with a non-zero
        // status. The CA has to come before the server certificate, which is signed with ca.key.
        const std::string script =
            "cd " + d + " && openssl req -x509" + ec +
            "-keyout ca.key -out ca.crt -days 2 -subj /CN=vztest-ca" + " && openssl req -x509" +
            ec + "-keyout other.key -out other.crt -days 2 -subj /CN=other-ca" + " && openssl req" +
            ec + "-keyout server.key -out server.csr -subj /CN=127.0.0.1" +
            " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out "
            "server.crt -days 2 -extfile san.ext" +
            " && mosquitto_passwd -c -b passwd north " + kPassword + " >/dev/null 2>&1";
        // The parentheses run the chain in a subshell, so the redirection silences the openssl
        // steps too and not just the last command.
        ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
        // The password is followed by a newline, as an editor would leave it; the login succeeds
        // only if the newline is not taken as part of the password.
        std::ofstream(Path("north.pass")) << kPassword << "\n";
    }
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

    // Turning anonymous access off is what makes a wrong password count. The text ends in a
    // newline so that a test can append another setting as a line of its own.
    std::string TlsBroker() const {
        return "allow_anonymous false\npassword_file " + Path("passwd") + "\ncafile " +
               Path("ca.crt") + "\ncertfile " + Path("server.crt") + "\nkeyfile " +
               Path("server.key") + "\n";
    }

    // Everything here is right for a TlsBroker, so a test that overwrites a single field knows
    // which fault it is seeing.
    vhfhost::MqttConfig Config(const Broker& broker) const {
        vhfhost::MqttConfig c;
        c.url = "mqtts://127.0.0.1:" + std::to_string(broker.Port());
        c.prefix = "test";
        c.clientId = "vztest-forwarder";
        c.user = "north";
        c.passwordFile = Path("north.pass");
        c.caFile = Path("ca.crt");
        return c;
    }

    // Runs a forwarder until `done` or a generous deadline; its reports.
    std::vector<std::string> Forward(
        const vhfhost::MqttConfig& config,
        const std::function<bool(vhfhost::Forwarder&, const std::vector<std::string>&)>& done) {
        // The callback refers to the mutex and the reports, so both are declared before the
        // forwarder and outlive it.
        std::mutex mutex;
        std::vector<std::string> reports;
        std::string error;
        const auto file = vhfhost::StoreFile::Take(m_store, error);
        // ASSERT macros return without a value and cannot be used in a function that returns one,
        // hence EXPECT followed by an explicit return.
        EXPECT_NE(file, nullptr) << error;
        if (!file) {
            return reports;
        }
        auto forwarder = vhfhost::Forwarder::Start(
            config, *file, 0,
            [&](const std::string& r) {
                std::scoped_lock lock(mutex);
                reports.push_back(r);
            },
            error);
        EXPECT_NE(forwarder, nullptr) << error;
        if (!forwarder) {
            return reports;
        }
        // The steady clock keeps the 60 seconds from stretching or shrinking when the system time
        // is set.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::scoped_lock lock(mutex);
                if (done(*forwarder, reports)) {
                    break;
                }
            }
            // The sleep is outside the locked block, which lets the callback add reports between
            // two polls.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Stopping comes before locking: a callback still under way needs the mutex, and holding
        // it here could block a stop that waits for that callback.
        forwarder->Stop();
        std::scoped_lock lock(mutex);
        return reports;
    }

    // m_dir is initialised from m_temp, so m_temp must stay declared first.
    vztest::TempDir m_temp{"vzforward"};
    const fs::path m_dir = m_temp.Dir();
    std::string m_store;
};

// Matches a part of a report, so callers can leave out what varies, such as the port. An empty
// list gives false.
bool Says(const std::vector<std::string>& reports, const std::string& text) {
    for (const std::string& r : reports) {
        if (r.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(ForwarderTest, LogsInWithThePasswordFileOverTlsAndSendsTheWholeStore) {
    Broker broker(TlsBroker());
    ASSERT_TRUE(broker.Start());
    // The condition stores the count at each poll, so the last value seen is still there after
    // Forward has destroyed the forwarder. If the count never equals 300, the loop runs to its
    // deadline and the check below shows how far it got.
    std::int64_t acknowledged = 0;
    const auto reports = Forward(Config(broker), [&](vhfhost::Forwarder& f, const auto&) {
        acknowledged = f.Acknowledged();
        return acknowledged == kFrames;
    });
    EXPECT_EQ(acknowledged, kFrames);
    EXPECT_TRUE(Says(reports, "mqtt: connected to 127.0.0.1:"))
        << ::testing::PrintToString(reports);
}

TEST_F(ForwarderTest, AWrongPasswordOrAnUnknownCertificateSendsNothingAndIsSaidOnce) {
    Broker broker(TlsBroker());
    ASSERT_TRUE(broker.Start());
    vhfhost::MqttConfig wrongPassword = Config(broker);
    std::ofstream(Path("wrong.pass")) << "not-it\n";
    wrongPassword.passwordFile = Path("wrong.pass");
    vhfhost::MqttConfig unknownCa = Config(broker);
    unknownCa.caFile = Path("other.crt");
    struct Case {
        const char* what;
        vhfhost::MqttConfig config;
        const char* says;
    };
    const Case cases[] = {
        {"wrong password", wrongPassword, "refused the connection"},
        {"certificate of another CA", unknownCa, "cannot reach the broker 127.0.0.1:"},
    };
    for (const Case& c : cases) {
        // Starting from -1 makes the 0 expected below proof that the condition ran and read the
        // forwarder's count.
        std::int64_t acknowledged = -1;
        const auto reports = Forward(c.config, [&](vhfhost::Forwarder& f, const auto& r) {
            acknowledged = f.Acknowledged();
            return Says(r, c.says);
        });
        EXPECT_EQ(acknowledged, 0) << c.what;
        // Fatal, because reports[0] is read next and an empty list would be indexed out of range.
        ASSERT_EQ(reports.size(), 1u) << c.what << ": " << ::testing::PrintToString(reports);
        EXPECT_THAT(reports[0], HasSubstr(c.says)) << c.what;
        EXPECT_THAT(reports[0], ::testing::Not(HasSubstr(kPassword)));
    }
}

TEST_F(ForwarderTest, ABrokerThatRefusesTlsIsSaidWithTheTlsErrorWithoutWaitingOutTheTimeout) {
    // A port without TLS, and a TLS broker that wants a client certificate.
    Broker plain;
    ASSERT_TRUE(plain.Start());
    // The forwarder's settings name no client certificate, so this broker turns it away although
    // the CA and the password are right.
    Broker wantsCertificate(TlsBroker() + "require_certificate true\n");
    ASSERT_TRUE(wantsCertificate.Start());
    for (const Broker* broker : {&plain, &wantsCertificate}) {
        vhfhost::MqttConfig config = Config(*broker);
        const auto reports = Forward(config, [](vhfhost::Forwarder&, const auto& r) {
            return Says(r, "cannot reach the broker");
        });
        ASSERT_EQ(reports.size(), 1u) << ::testing::PrintToString(reports);
        // The report must carry the cause from the TLS layer, not a plain lack of an answer. The
        // pattern below takes TLS or SSL in upper or lower case, so the exact wording is left
        // open.
        EXPECT_THAT(reports[0], ::testing::Not(HasSubstr("no answer")));
        EXPECT_THAT(reports[0], ::testing::ContainsRegex("TLS|SSL|ssl|tls")) << reports[0];
    }
}

// Many channels hold many descriptors: so many held open here (the soft limit raised for
// them) that the next socket is numbered past what select() can watch.
class ManyDescriptors {
public:
    // With an FD_SETSIZE of 1024 the held descriptors reach number 1088, which leaves about 300
    // for the sockets and files the test opens afterwards.
    static constexpr rlim_t kWanted = 1400;
    // There are three outcomes: not Possible when the hard limit is unreadable or too low, which
    // lets a test skip; Possible but not Held when raising the limit or opening a file failed,
    // which is a test failure; and both when the numbers are taken.
    ManyDescriptors() {
        if (getrlimit(RLIMIT_NOFILE, &m_saved) != 0 ||
            (m_saved.rlim_max != RLIM_INFINITY && m_saved.rlim_max < kWanted)) {
            return;
        }
        m_possible = true;
        rlimit limit = m_saved;
        // Only ever raises the soft limit: 1024 becomes 1400, while 4096 stays as it is.
        limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, kWanted);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return;
        }
        // open() hands out the lowest free number, so once one at FD_SETSIZE + 64 or above is
        // held, those below it are in use. The empty() test guards back(), which is undefined on
        // an empty vector.
        while (m_held.empty() || m_held.back() < FD_SETSIZE + 64) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            // The constructor still completes, so the destructor closes what was opened up to
            // here.
            if (fd < 0) {
                return;
            }
            m_held.push_back(fd);
        }
        m_ok = true;
    }
    ~ManyDescriptors() {
        for (const int fd : m_held) {
            close(fd);
        }
        // m_saved is put back only when the constructor got as far as raising the limit.
        if (m_possible) {
            setrlimit(RLIMIT_NOFILE, &m_saved);
        }
    }
    // A copy would close the same numbers a second time, by then perhaps belonging to something
    // else.
    ManyDescriptors(const ManyDescriptors&) = delete;
    ManyDescriptors& operator=(const ManyDescriptors&) = delete;
    bool Possible() const { return m_possible; }
    bool Held() const { return m_ok; }

private:
    rlimit m_saved{};
    std::vector<int> m_held;
    bool m_possible = false;
    bool m_ok = false;
};

// Many channels hold many descriptors: the broker's socket then has a number past what
// select() can watch, and the forwarder must still send everything.
TEST_F(ForwarderTest, SendsTheWholeStoreWhenTheBrokerSocketIsNumberedPastTheSelectLimit) {
    Broker broker;
    ASSERT_TRUE(broker.Start());
    // Declared after the broker, so the descriptors are released before the broker is torn down.
    ManyDescriptors many;
    if (!many.Possible()) {
        GTEST_SKIP() << "the hard descriptor limit is below " << ManyDescriptors::kWanted;
    }
    ASSERT_TRUE(many.Held());
    vhfhost::MqttConfig config;
    config.url = "mqtt://127.0.0.1:" + std::to_string(broker.Port());
    config.prefix = "test";
    config.clientId = "vztest-many-fds";
    std::int64_t acknowledged = 0;
    // Forward opens the store file as well as the socket while the low numbers are taken, so both
    // have to cope with high ones.
    const auto reports = Forward(config, [&](vhfhost::Forwarder& f, const auto&) {
        acknowledged = f.Acknowledged();
        return acknowledged == kFrames;
    });
    EXPECT_EQ(acknowledged, kFrames) << ::testing::PrintToString(reports);
}

// The command topic's client, made with as many descriptors held, still takes commands.
TEST(CommandTopicTest, TakesACommandWhenItsSocketIsNumberedPastTheSelectLimit) {
    Broker broker;
    ASSERT_TRUE(broker.Start());
    // The test's own publisher uses libmosquitto's loop: made before the descriptors.
    mosquitto_lib_init();
    mosquitto* sender = mosquitto_new("vztest-cmd-sender", true, nullptr);
    ASSERT_NE(sender, nullptr);
    ASSERT_EQ(mosquitto_connect(sender, "127.0.0.1", broker.Port(), 30), MOSQ_ERR_SUCCESS);
    // The background thread carries the sender's traffic; without it the publish below would only
    // be queued.
    ASSERT_EQ(mosquitto_loop_start(sender), MOSQ_ERR_SUCCESS);
    {
        // The inner scope ends the topic client and frees the descriptors before the sender is
        // shut down.
        ManyDescriptors many;
        if (!many.Possible()) {
            GTEST_SKIP() << "the hard descriptor limit is below " << ManyDescriptors::kWanted;
        }
        ASSERT_TRUE(many.Held());

        // The handlers capture these by reference from here on, so they are declared before the
        // topic and outlive it.
        std::mutex mutex;
        std::condition_variable changed;
        bool subscribed = false;
        std::optional<vhfhost::CommandRequest> taken;
        vhfhost::CommandTopic::Handlers handlers;
        // The id and rtu are copied into the outcome before the request is moved into `taken`;
        // after the move they could no longer be relied on.
        handlers.submit = [&](vhfhost::CommandRequest request, const vhfhost::OutcomeListener&) {
            vhfhost::CommandOutcome outcome;
            outcome.id = request.id;
            outcome.rtu = request.rtu;
            outcome.channel = 1;
            outcome.event = vhfhost::CommandEvent::Queued;
            {
                std::scoped_lock lock(mutex);
                taken = std::move(request);
            }
            changed.notify_all();
            return outcome;
        };
        handlers.relay = [](int, std::string_view, std::span<const std::uint8_t>) { return false; };
        handlers.channelOf = [](int) { return std::optional<int>(1); };
        handlers.report = [](const std::string&) {};
        // The first note, whatever its text, is taken as the sign that the subscription stands.
        // The command is published without the retain flag, so one sent earlier would be lost.
        handlers.note = [&](const std::string&) {
            {
                std::scoped_lock lock(mutex);
                subscribed = true;
            }
            changed.notify_all();
        };
        vhfhost::MqttConfig config;
        config.url = "mqtt://127.0.0.1:" + std::to_string(broker.Port());
        config.prefix = "test";
        config.clientId = "vztest-cmd-fds";
        std::string error;
        const auto topic = vhfhost::CommandTopic::Start(config, handlers, error);
        ASSERT_NE(topic, nullptr) << error;
        // Both waits release this mutex while they sleep, which is when the handlers can take it.
        // Being declared after the topic, the lock is also released before the topic is destroyed.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return subscribed; }));
        const std::string command = R"({"id":"fd-1","hex":"0102"})";
        // The message goes out at QoS 1 and unretained. Channel and rtu are in the topic, not in
        // the payload: the 7 here is the rtu checked below, and the hex "0102" becomes the bytes
        // 0x01 and 0x02.
        ASSERT_EQ(mosquitto_publish(sender, nullptr, "test/1/7/command",
                                    static_cast<int>(command.size()), command.data(), 1, false),
                  MOSQ_ERR_SUCCESS);
        ASSERT_TRUE(
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return taken.has_value(); }));
        EXPECT_EQ(taken->id, "fd-1");
        EXPECT_EQ(taken->rtu, 7);
        EXPECT_EQ(taken->bytes, (std::vector<std::uint8_t>{0x01, 0x02}));
    }
    mosquitto_disconnect(sender);
    // Without force, this waits for the thread to finish, which it does only after a disconnect;
    // hence the order disconnect, stop, destroy.
    mosquitto_loop_stop(sender, false);
    mosquitto_destroy(sender);
}

}  // namespace
