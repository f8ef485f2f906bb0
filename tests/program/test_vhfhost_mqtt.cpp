// Forwarding to a real mosquitto broker: stopped while frames flow and started again, it
// gets every frame, once or more, in order per station; a restart of the program goes on
// from the last acknowledged frame; a broker refusing the login is reported once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "Broker.h"
#include "StoreFile.h"
#include "TempDir.h"
#include "VhfhostProcess.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vztest::Broker;
using vztest::Subscriber;
using vztest::VhfhostProcess;

// The tests run the program's demo against a broker they stop and start, and compare three views
// of one run: its stderr, the store on disk and what a subscriber received. Tests that check
// arrivals subscribe before the program starts, so that frame 1 is seen. They read the
// acknowledged id only once the process has ended, when it can no longer move. HasAll then waits
// for the ids up to it, Collect sorts the messages, and ExpectAllInOrder judges them.
constexpr auto kLong = std::chrono::milliseconds(60000);

class MqttTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_temp.Ok());
        m_store = (m_dir / "frames.db").string();
    }

    // Every run of a test gets the same store path, so a second process opens the frames the first
    // one left. Runs given 600 seconds are stopped by the test, while the run given 4 ends by
    // itself.
    std::vector<std::string> DemoArgs(const Broker& broker, const char* seconds) const {
        return {"demo", "-q",      "--seconds", seconds,  "--clock-factor",
                "3000", "--store", m_store,     "--mqtt", broker.Url()};
    }

    // Pumps the program's output until `done` holds or the wait is over.
    static bool WaitWhileRunning(VhfhostProcess& host, const std::function<bool()>& done,
                                 std::chrono::milliseconds wait = kLong) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        // The condition is tested before the deadline, so it is evaluated at least once even with
        // a zero wait.
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            // The predicate never matches, so the call serves as a pause of up to 100 ms between
            // two looks at the condition.
            host.WaitStderr([](const std::string&) { return false; },
                            std::chrono::milliseconds(100));
        }
        return true;
    }

    vztest::TempDir m_temp{"vzmqtt"};
    // Must stay below m_temp: members are initialised in the order they are declared, and this one
    // reads the directory from it.
    const fs::path m_dir = m_temp.Dir();
    std::string m_store;
};

struct Received {
    std::set<std::int64_t> ids;
    std::map<std::string, std::vector<std::int64_t>> firstByStation;  // first arrivals
    std::vector<std::string> status;
    int duplicates = 0;
};

Received Collect(const std::vector<Subscriber::Message>& messages) {
    Received r;
    for (const Subscriber::Message& m : messages) {
        // A status payload is a bare word such as "online", not JSON, and parsing it would throw.
        if (m.topic.ends_with("/status")) {
            r.status.push_back(m.payload);
            continue;
        }
        const nlohmann::json j = nlohmann::json::parse(m.payload);
        const std::int64_t id = j.at("id");
        const std::string station = j.at("station");
        // The topic must agree with the payload: channel 1, station 7 and kind text must end in
        // "/1/7/text".
        EXPECT_TRUE(m.topic.ends_with("/" + std::to_string(j.at("channel").get<int>()) + "/" +
                                      station + "/" + j.at("kind").get<std::string>()))
            << m.topic;
        // Only the first arrival of an id enters the order. Arrivals 5, 6, 5, 7 of one station
        // give the order 5, 6, 7 and one duplicate, so a resend does not look like a fault in the
        // order.
        if (r.ids.insert(id).second) {
            r.firstByStation[station].push_back(id);
        } else {
            ++r.duplicates;
        }
    }
    return r;
}

// Every id from 1 to `last` arrived; per station, first arrivals in store order.
void ExpectAllInOrder(const Received& r, std::int64_t last) {
    // Ids above `last` are not required, and one that did arrive is no error. A failed ASSERT
    // leaves this function only, so the first gap is reported and the order check is skipped.
    for (std::int64_t id = 1; id <= last; ++id) {
        ASSERT_TRUE(r.ids.count(id)) << "frame " << id << " of " << last << " never arrived";
    }
    for (const auto& [station, ids] : r.firstByStation) {
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "station " << station;
    }
}

// Whether every id from 1 to `last` has arrived. A wait runs it under the subscriber's
// lock on every message, so it parses each message once: parsing them all each time is
// quadratic, and on a slow machine it held the lock long enough to starve the delivery.
class HasAll {
public:
    explicit HasAll(std::int64_t last) : m_last(last) {}
    // Keeps its place between calls, so an instance must be given the same list each time, and
    // that list may only grow at its end.
    bool operator()(const std::vector<Subscriber::Message>& messages) {
        for (; m_seen < messages.size(); ++m_seen) {
            const Subscriber::Message& m = messages[m_seen];
            if (!m.topic.ends_with("/status")) {
                const auto id = nlohmann::json::parse(m.payload).at("id").get<std::int64_t>();
                // Without the upper bound the count could mislead: with `last` 3, ids 1, 2 and 4
                // would make three entries although 3 is not there.
                if (id >= 1 && id <= m_last) {
                    m_ids.insert(id);
                }
            }
        }
        return static_cast<std::int64_t>(m_ids.size()) >= m_last;
    }

private:
    std::int64_t m_last;
    std::size_t m_seen = 0;
    std::set<std::int64_t> m_ids;
};

TEST_F(MqttTest, BrokerStoppedWhileFramesFlowGetsEveryFrameOnceItIsBack) {
    Broker broker;
    ASSERT_TRUE(broker.Start());
    Subscriber sub(broker, "vazara/#", "vztest-sub-" + std::to_string(getpid()));
    ASSERT_TRUE(sub.WaitSubscribed());

    VhfhostProcess host(DemoArgs(broker, "600"));
    ASSERT_TRUE(host.WaitStderr(
        [](const std::string& l) { return l.find("mqtt: connected") != std::string::npos; }, kLong))
        << host.StderrText();
    // Some traffic has to pass first, so that the stop hits a running flow and not the first
    // connection.
    ASSERT_TRUE(sub.WaitMessages([](const auto& m) { return m.size() > 50; }));

    broker.Stop();
    ASSERT_TRUE(host.WaitStderr(
        [](const std::string& l) { return l.find("mqtt: lost the broker") != std::string::npos; },
        kLong))
        << host.StderrText();
    // Frames go on being decoded and stored while the broker is away.
    const std::int64_t atStop = vztest::StoredFrames(m_store);
    ASSERT_TRUE(
        WaitWhileRunning(host, [&] { return vztest::StoredFrames(m_store) > atStop + 300; }));
    // Everything stored by now includes the frames of the outage, so an acknowledged id that
    // reaches this mark shows that the backlog went out.
    const std::int64_t beforeRestart = vztest::StoredFrames(m_store);

    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(WaitWhileRunning(host, [&] {
        return vztest::Acknowledged(m_store) >= beforeRestart;
    })) << host.StderrText();
    EXPECT_EQ(host.Stop(SIGTERM, kLong), 0);

    const std::int64_t acknowledged = vztest::Acknowledged(m_store);
    ASSERT_GE(acknowledged, beforeRestart);
    // The broker's acknowledgement to the program does not mean the subscriber has the frame yet,
    // hence another wait.
    ASSERT_TRUE(sub.WaitMessages(HasAll(acknowledged)));
    const Received r = Collect(sub.Messages());
    ExpectAllInOrder(r, acknowledged);
    ASSERT_FALSE(r.status.empty());
    EXPECT_EQ(r.status.front(), "online");
    // Looks at the last message only, so "offline" must come after every frame received so far.
    ASSERT_TRUE(sub.WaitMessages([](const auto& m) {
        return !m.empty() && m.back().topic.ends_with("/status") && m.back().payload == "offline";
    })) << "no offline status at the end";
    EXPECT_THAT(host.StderrText(), ::testing::Not(HasSubstr("dropped")));
    int outage = 0;
    // Each matching line adds 1, also when it holds both phrases. A "lost" line followed by
    // "cannot reach" lines would give more than 1.
    for (const std::string& line : host.StderrLines()) {
        outage += line.find("mqtt: lost") != std::string::npos ||
                  line.find("mqtt: cannot reach") != std::string::npos;
    }
    EXPECT_EQ(outage, 1) << "the outage is one line\n" << host.StderrText();
}

TEST_F(MqttTest, RestartGoesOnFromTheLastAcknowledgedFrame) {
    Broker broker;
    ASSERT_TRUE(broker.Start());
    Subscriber sub(broker, "vazara/#", "vztest-resume-" + std::to_string(getpid()));
    ASSERT_TRUE(sub.WaitSubscribed());
    {
        // The first run forwards a little, then the broker goes and the run ends.
        VhfhostProcess host(DemoArgs(broker, "600"));
        ASSERT_TRUE(WaitWhileRunning(host, [&] { return vztest::Acknowledged(m_store) > 20; }));
        broker.Stop();
        // Leaves more than 200 frames stored but not acknowledged, which the second run has to
        // take over.
        ASSERT_TRUE(WaitWhileRunning(host, [&] {
            return vztest::StoredFrames(m_store) > vztest::Acknowledged(m_store) + 200;
        }));
        // SIGKILL cannot be caught, so the program has no chance to save its position on the way
        // out, and the next run has only what is already on disk.
        ASSERT_EQ(host.Stop(SIGKILL), 128 + SIGKILL);
    }
    const std::int64_t backlog = vztest::StoredFrames(m_store);
    ASSERT_GT(backlog, vztest::Acknowledged(m_store));

    ASSERT_TRUE(broker.Start());
    VhfhostProcess again(DemoArgs(broker, "600"));
    // The backlog was counted before this process started, so reaching it means the first run's
    // frames were forwarded by the second.
    ASSERT_TRUE(WaitWhileRunning(again, [&] { return vztest::Acknowledged(m_store) >= backlog; }))
        << again.StderrText();
    EXPECT_EQ(again.Stop(SIGTERM, kLong), 0);
    const std::int64_t acknowledged = vztest::Acknowledged(m_store);
    ASSERT_TRUE(sub.WaitMessages(HasAll(acknowledged)));
    // The subscriber lived through both runs, so the check spans them: ids must continue across
    // the restart without a gap.
    ExpectAllInOrder(Collect(sub.Messages()), acknowledged);
}

TEST_F(MqttTest, BrokerRefusingTheLoginIsReportedOnceAndFramesAreStillStored) {
    // The extra configuration line makes the broker turn away clients without a user name, and
    // DemoArgs passes none.
    Broker broker("allow_anonymous false\n");
    ASSERT_TRUE(broker.Start());
    VhfhostProcess host(DemoArgs(broker, "4"));
    EXPECT_EQ(host.Wait(kLong), 0);
    int refused = 0;
    for (const std::string& line : host.StderrLines()) {
        refused += line.find("refused the connection") != std::string::npos;
    }
    EXPECT_EQ(refused, 1) << host.StderrText();
    EXPECT_THAT(host.StderrText(), HasSubstr("not authorised"));
    EXPECT_GT(vztest::StoredFrames(m_store), 50);
    // Storing does not depend on the broker: more than 50 frames are in the store while the
    // acknowledged position is still at 0.
    EXPECT_EQ(vztest::Acknowledged(m_store), 0);
}

}  // namespace
