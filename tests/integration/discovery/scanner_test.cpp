/*
 * Runs DeviceScanner's scan, port sweep and single-port check against simulated boxes, silent
 * listeners and a relay on a loopback network. The fixture gives the scanner one runtime and the
 * boxes another, and scan() adds the client key and waits for the result. A ProbeLog hooked in
 * through the scan's monitor records probes while they run, and the tests read it once the call
 * has returned. Shortened durations must be set before a scan starts, and the fixture's destructor
 * resets them for the next test.
 */
#include "discovery/device_scanner.h"

#include "adb/client_key.h"
#include "keys/key_manager.h"
#include "platform/durations.h"
#include "platform/runtime.h"
#include "tvbox/box.h"

#include "../../support/test_runtime.h"
#include "discovery/scan_order.h"
#include "loopback_network.h"
#include "relay_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>

namespace kestro::discovery {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay outside the
// unnamed namespace below. It makes a failed comparison show host, model and authorization flag
// instead of raw bytes.
void PrintTo(const ScannedDevice& device, std::ostream* out) {
    *out << "{" << device.host << ", \"" << device.model << "\"" << (device.needsAuthorization ? ", needs authorization" : "")
         << "}";
}

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopbackNetwork;
using testing::RawListener;

// Records the probes as the scanner reports them: which hosts, in which order, and how many were
// pending at the same moment.
struct ProbeLog {
    // Guards the lists and counters below. Tests also take it in their onFound callbacks to
    // protect their own results.
    std::mutex mutex;
    std::vector<std::string> started;
    // A multiset keeps duplicates, so a host whose probe ended twice would not compare equal to a
    // single start.
    std::multiset<std::string> finished;
    int inFlight = 0;
    int maxInFlight = 0;
    // Atomic because willProbe sets it before taking the lock. It is never set back, so one call
    // on a wrong thread is enough to fail a test.
    std::atomic<bool> offNetworkThread{false};

    // The callbacks hold a pointer to this log and a reference to the runtime, so both must
    // outlive the scan that uses the monitor.
    ProbeMonitor monitor(platform::Runtime& runtime) {
        ProbeMonitor m;
        m.willProbe = [this, &runtime](const std::string& host) {
            if (!runtime.isNetworkThread()) offNetworkThread = true;
            std::lock_guard lock(mutex);
            started.push_back(host);
            // Counts the probe that is starting before comparing: with 31 pending, the next one
            // raises both the count and the maximum to 32.
            maxInFlight = std::max(maxInFlight, ++inFlight);
        };
        // The outcome is ignored, so failed and timed-out probes also count as finished and bring
        // inFlight back down.
        m.didProbe = [this](const std::string& host, bool) {
            std::lock_guard lock(mutex);
            finished.insert(host);
            --inFlight;
        };
        return m;
    }
};

// Builds the hosts in numeric order, with .2 before .10, which is the order the sweep is expected
// to follow.
std::vector<std::string> allHostsOf(const std::string& prefix) {
    std::vector<std::string> hosts;
    for (int i = 1; i <= 254; ++i) hosts.push_back(prefix + "." + std::to_string(i));
    return hosts;
}

class ScannerTest : public ::testing::Test {
protected:
    ScannerTest()
        : dir_(testing::makeTempDir("kestro-scan-test")),
          keyManager_(platform::Settings(dir_ / "defaults.json"), dir_ / "adbkey.p8"),
          key_(adb::clientKeyFrom(keyManager_)) {
        keyManager_.privateKey();  // made here, not on the network thread during the scan
    }
    // Boxes stop before the runtime they run on, and both runtimes stop before the durations are
    // reset and the key's folder goes away. The error_code overload keeps a failed removal from
    // throwing, which in a destructor would end the process.
    ~ScannerTest() override {
        for (auto& box : boxes_) box->stop();
        boxRuntime_.stop();
        runtime_.stop();
        platform::setDurationsForTesting({});
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The box is also kept in boxes_, so a test may drop the returned pointer and the destructor
    // can still stop it.
    std::shared_ptr<tvbox::Box> startBox(const std::string& host, uint16_t port, const std::string& model,
                                         tvbox::AuthPolicy auth = tvbox::AuthPolicy::off) {
        tvbox::BoxConfig config;
        config.address = host;
        config.port = port;
        config.model = model;
        config.auth = auth;
        config.strictChecksum = true;
        auto box = tvbox::Box::start(boxRuntime_.executor(), config);
        boxes_.push_back(box);
        return box;
    }

    // Overwrites any key the caller put in the options, so each scan signs with the fixture's key,
    // the one the tests make boxes trust.
    std::vector<ScannedDevice> scan(ScanOptions options) {
        options.key = key_;
        return testing::runOn(runtime_, DeviceScanner::scan(std::move(options)), 60s);
    }

    // Members are initialised in the order declared here: the folder first, then the key manager
    // that keeps its files there, then the key taken from that manager. Reordering them would use
    // one before it exists.
    fs::path dir_;
    keys::ADBKeyManager keyManager_;
    std::shared_ptr<adb::ClientKey> key_;
    platform::Runtime runtime_;
    platform::Runtime boxRuntime_;
    std::vector<std::shared_ptr<tvbox::Box>> boxes_;
};

TEST_F(ScannerTest, ListsEveryAnsweringHostWithItsModelSortedByAddress) {
    platform::Durations shortened;
    shortened.handshakeScan = 1.5;
    shortened.probeConnect = 1;
    platform::setDurationsForTesting(shortened);

    auto net = LoopbackNetwork::pick();
    startBox(net.host(2), net.port, "Alpha Box");
    startBox(net.host(10), net.port, "客厅 Beta");
    startBox(net.host(100), net.port, "Gamma");
    startBox(net.host(30), net.port, "");
    auto asking = startBox(net.host(40), net.port, "Delta", tvbox::AuthPolicy::accept);
    // The backlog of 16 lets the kernel complete the scanner's connection though nobody accepts
    // it. The host therefore counts as open, and its handshake runs into the 1.5 s limit set
    // above.
    RawListener silent(net.host(20), net.port, 16);
    // Nothing listens on .50 (nor on any other address of the network).

    ProbeLog log;
    std::vector<ScannedDevice> reported;
    ScanOptions options;
    options.prefix = net.prefix;
    options.port = net.port;
    // An empty list moves no host ahead of the sweep, which the comparison of log.started with the
    // plain .1 to .254 order depends on.
    options.neighbours = std::vector<std::string>{};
    options.monitor = log.monitor(runtime_);
    options.onFound = [&](const ScannedDevice& device) {
        std::lock_guard lock(log.mutex);
        reported.push_back(device);
    };
    auto devices = scan(std::move(options));

    const std::vector<ScannedDevice> expected = {
        {net.host(2), "Alpha Box", false},
        {net.host(10), "客厅 Beta", false},
        {net.host(20), "Android TV", false},  // accepted TCP, never answered the handshake
        {net.host(30), "", false},            // reported an empty model: that is its model
        {net.host(40), "Android TV", true},   // asked for authentication and got none
        {net.host(100), "Gamma", false},
    };
    EXPECT_EQ(devices, expected);
    // Each box was reported once, as it was identified.
    std::sort(reported.begin(), reported.end(),
              [](const auto& a, const auto& b) { return hostComesBefore(a.host, b.host); });
    // Reports come in whatever order the boxes answer, hence the sort. Comparing whole lists also
    // catches a host reported twice or with a different model than the final result has.
    EXPECT_EQ(reported, expected);

    // Every address from .1 to .254 is probed once, in order; .0 and .255 are not.
    EXPECT_EQ(log.started, allHostsOf(net.prefix));
    EXPECT_EQ(log.finished, std::multiset<std::string>(log.started.begin(), log.started.end()));
    EXPECT_FALSE(log.offNetworkThread);
    EXPECT_TRUE(asking->events("auth").empty()) << "the scan answered a box's token";
}

// A relay on the network hands a trusting box's token to the scan; an unsaved box asks for
// authentication itself. Neither gets a signature or our public key, so the box that trusts our key
// sees no login and no TV would show its prompt. Saved boxes get a signature, and never the key.
TEST_F(ScannerTest, SignsForSavedBoxesOnlyAndNeverSendsThePublicKey) {
    platform::Durations shortened;
    shortened.handshakeScan = 1.5;
    platform::setDurationsForTesting(shortened);
    auto net = LoopbackNetwork::pick();
    const std::string ourKey = key_->publicKeyText();

    // The trusting box lives on another network, out of the scan's reach; only the relay reaches it.
    auto hidden = LoopbackNetwork::pick();
    while (hidden.prefix == net.prefix) hidden = LoopbackNetwork::pick();
    // It uses the scanned network's port, so the different prefix alone keeps the sweep from
    // reaching it directly.
    auto trusting = startBox(hidden.host(3), net.port, "Trusting", tvbox::AuthPolicy::deny);
    // With our key trusted, a signature passed on by the relay would log in here and show up in
    // this box's events.
    ASSERT_TRUE(trusting->trustKey(ourKey));
    testing::RelayHost relay(net.host(5), net.port, hidden.host(3), net.port);
    auto stranger = startBox(net.host(7), net.port, "Stranger", tvbox::AuthPolicy::accept);
    auto savedTrusting = startBox(net.host(9), net.port, "Saved", tvbox::AuthPolicy::deny);
    ASSERT_TRUE(savedTrusting->trustKey(ourKey));
    auto savedStranger = startBox(net.host(11), net.port, "Saved stranger", tvbox::AuthPolicy::accept);

    ScanOptions options;
    options.prefix = net.prefix;
    options.port = net.port;
    options.neighbours = std::vector<std::string>{};
    // Hosts .5 and .7 are left out on purpose: they are the relay and the stranger, which must get
    // no signature.
    options.savedHosts = {net.host(9), net.host(11)};
    auto devices = scan(std::move(options));
    // Joins the relay's thread, so an exchange still under way has been recorded in full before
    // answers() is read.
    relay.stop();

    // The relay at .5 needs authorization because it passes on the hidden box's token. Of the
    // saved hosts, .9 accepts the signature and gives its model, while .11 does not know the key
    // and keeps the fallback name.
    const std::vector<ScannedDevice> expected = {
        {net.host(5), "Android TV", true},
        {net.host(7), "Android TV", true},
        {net.host(9), "Saved", false},
        {net.host(11), "Android TV", true},
    };
    EXPECT_EQ(devices, expected);

    // Without a forwarded token, the empty answers checked next would prove nothing.
    EXPECT_TRUE(relay.forwardedToken()) << "the relay never got the trusting box's token to the scan";
    EXPECT_TRUE(relay.answers().empty()) << "the scan answered the relayed token";
    EXPECT_TRUE(trusting->events("auth").empty()) << "the trusting box saw a login attempt";
    EXPECT_TRUE(trusting->events("online").empty()) << "the trusting box let somebody in";
    EXPECT_TRUE(stranger->events("auth").empty()) << "the unsaved box was sent a signature or the key";
    EXPECT_FALSE(stranger->isTrusted(ourKey));

    // Must be an ASSERT, since the next line indexes the first event.
    ASSERT_EQ(savedTrusting->events("auth").size(), 1u);
    EXPECT_EQ(savedTrusting->events("auth")[0]["result"], "trusted");
    // The saved box that does not know the key saw the signature fail, and no key followed.
    for (const auto& event : savedStranger->events("auth")) EXPECT_EQ(event["result"], "bad_signature") << event.dump();
    EXPECT_FALSE(savedStranger->isTrusted(ourKey));
    EXPECT_TRUE(savedStranger->events("online").empty());
}

TEST_F(ScannerTest, ProbesKnownNeighboursFirstAndReportsThemBeforeTheSweepEnds) {
    // Silent addresses keep the sweep busy for two rounds of probe timeouts after the neighbour
    // has answered.
    platform::Durations shortened;
    shortened.probeConnect = 0.5;
    shortened.handshakeScan = 2;
    platform::setDurationsForTesting(shortened);
    auto net = LoopbackNetwork::pick();
    std::vector<std::unique_ptr<RawListener>> silent;
    // With a limit of 32 this fills .100 to .163, two full rounds of 0.5 s timeouts. The range has
    // to end before .250, where the neighbour listens, so the limit can be at most 75 here.
    for (int i = 100; i < 100 + 2 * DeviceScanner::kMaxProbesInFlight; ++i) {
        silent.push_back(std::make_unique<RawListener>(net.host(i), net.port, 0));
        silent.back()->fill();
    }
    startBox(net.host(250), net.port, "Neighbour");

    ProbeLog log;
    // Stays unset if the neighbour is never reported, which a plain zero could not tell from a
    // report before any probe had finished.
    std::optional<size_t> probesFinishedWhenFound;
    ScanOptions options;
    options.prefix = net.prefix;
    options.port = net.port;
    // Mixes in an address from another network and a repeat: the expected start order is .250,
    // then .3, then the rest. Nothing listens on .3, so it is probed early but not reported.
    options.neighbours = std::vector<std::string>{net.host(250), "10.1.2.3", net.host(250), net.host(3)};
    options.monitor = log.monitor(runtime_);
    options.onFound = [&](const ScannedDevice& device) {
        std::lock_guard lock(log.mutex);
        if (device.host == net.host(250)) probesFinishedWhenFound = log.finished.size();
    };
    auto devices = scan(std::move(options));

    ASSERT_EQ(devices, (std::vector<ScannedDevice>{{net.host(250), "Neighbour", false}}));
    // Protects the two index accesses and the begin() + 2 below from a log that is too short.
    ASSERT_GE(log.started.size(), 2u);
    EXPECT_EQ(log.started[0], net.host(250));
    EXPECT_EQ(log.started[1], net.host(3));
    std::vector<std::string> rest(log.started.begin() + 2, log.started.end());
    std::vector<std::string> expectedRest;
    for (const auto& host : allHostsOf(net.prefix))
        if (host != net.host(250) && host != net.host(3)) expectedRest.push_back(host);
    EXPECT_EQ(rest, expectedRest) << "each address once, the others in order";
    ASSERT_TRUE(probesFinishedWhenFound.has_value()) << "the neighbour was never reported";
    // With 254 probes and a limit of 32, the report must come before 222 have finished, while more
    // than one last batch is still outstanding.
    EXPECT_LT(*probesFinishedWhenFound, log.started.size() - DeviceScanner::kMaxProbesInFlight)
        << "the neighbour was reported only when the sweep was over";
}

TEST_F(ScannerTest, ProbePortsReportsOpenHostsOnly) {
    auto net = LoopbackNetwork::pick();
    RawListener a(net.host(7), net.port, 16);
    RawListener b(net.host(254), net.port, 16);
    RawListener c(net.host(1), net.port, 16);
    auto hosts = testing::runOn(runtime_, DeviceScanner::probePorts(net.prefix, net.port), 30s);
    // This sorts as text, so .254 comes before .7 in the expected list, unlike the address order
    // that scan() returns.
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(hosts, (std::vector<std::string>{net.host(1), net.host(254), net.host(7)}));
}

TEST_F(ScannerTest, IsPortOpenAnswersEachCase) {
    platform::Durations shortened;
    shortened.probeConnect = 0.3;
    platform::setDurationsForTesting(shortened);
    auto net = LoopbackNetwork::pick();
    RawListener open(net.host(5), net.port, 16);
    // A backlog of 0 that is already filled leaves further attempts unanswered, which gives the
    // timeout case. An address without a listener, such as .8, is refused at once instead.
    RawListener full(net.host(6), net.port, 0);
    full.fill();

    struct Case {
        std::string host;
        bool expected;
        const char* what;
    } cases[] = {
        {net.host(5), true, "listening"},
        {net.host(6), false, "answers nothing (times out)"},
        {net.host(8), false, "refused"},
        {net.prefix, false, "not four pieces"},
        {"localhost", false, "a name, not an address"},
        {"", false, "empty"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(testing::runOn(runtime_, DeviceScanner::isPortOpen(c.host, net.port, 0.3), 10s), c.expected) << c.what;
    }
}

TEST_F(ScannerTest, NeverMoreThan32ProbesPending) {
    // Every address of the network drops connection attempts, so every probe waits for its full
    // (shortened) timeout and the limit is what paces the scan.
    platform::Durations shortened;
    // 254 probes at 32 a time take eight rounds, so the sweep lasts at least about 1.2 s.
    shortened.probeConnect = 0.15;
    platform::setDurationsForTesting(shortened);
    auto net = LoopbackNetwork::pick();
    std::vector<std::unique_ptr<RawListener>> listeners;
    // No address may be left out: a refused probe would end at once and free its slot without
    // waiting for the timeout.
    for (int i = 1; i <= 254; ++i) {
        listeners.push_back(std::make_unique<RawListener>(net.host(i), net.port, 0));
        listeners.back()->fill();
    }

    ProbeLog log;
    auto hosts = testing::runOn(runtime_, DeviceScanner::probePorts(net.prefix, net.port, log.monitor(runtime_)), 60s);

    EXPECT_TRUE(hosts.empty()) << "a probe of a silent address must time out, not succeed";
    // Checks for equality, not just an upper bound, so a scanner that probed fewer at a time would
    // fail as well.
    EXPECT_EQ(log.maxInFlight, DeviceScanner::kMaxProbesInFlight);
    // Back at zero, so each probe announced as started was also reported as finished.
    EXPECT_EQ(log.inFlight, 0);
    EXPECT_EQ(log.started, allHostsOf(net.prefix));
    // All probes were pending at once on the network thread itself, so none of them blocked it.
    EXPECT_FALSE(log.offNetworkThread);
}

TEST_F(ScannerTest, ScanWithoutAUsablePrefixProbesNothing) {
    // Both scans below write to this one log, so the single check at the end covers the two of
    // them.
    ProbeLog log;
    ScanOptions badPrefix;
    badPrefix.prefix = "127.0";
    badPrefix.monitor = log.monitor(runtime_);
    EXPECT_TRUE(scan(badPrefix).empty());

    // Here no prefix is given, and the named interface does not exist to supply one.
    ScanOptions missingInterface;
    missingInterface.interfaceName = "kestro-no-such-interface";
    missingInterface.monitor = log.monitor(runtime_);
    EXPECT_TRUE(scan(missingInterface).empty());
    EXPECT_TRUE(log.started.empty());
}

}  // namespace
}  // namespace kestro::discovery
