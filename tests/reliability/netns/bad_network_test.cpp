// The kestro command against a kestro-tvbox across a bad network: each runs in a network
// namespace of its own, joined by one veth pair on which the test adds loss (iptables statistic),
// bandwidth limits (tbf), a box that vanishes (iptables DROP) and a cut link (ip link set down).
// Needs root; elsewhere every case is skipped with a message.

#include "../../support/test_files.h"
#include "../child_process.h"
#include "network_pair.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestro::testing {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBoxHost = std::string(NetworkPair::kBoxAddress) + ":5555";

// A package of `payload` random bytes (and a manifest) at `path`.
fs::path writeApk(const fs::path& path, size_t payload) {
    writeFileBytes(path, apkWithPayload(payload));
    return path;
}

std::vector<nlohmann::json> eventsNamed(const fs::path& file, std::string_view name) {
    std::vector<nlohmann::json> found;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == name) found.push_back(std::move(event));
    }
    return found;
}

// Waits (bounded) until `ready` holds; false after the limit.
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class BadNetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces; bad-network cases not run";
        pair = std::make_unique<NetworkPair>();
        if (!pair->ok()) GTEST_SKIP() << "this machine does not let the test create namespaces with a veth pair, tc and iptables";
        dir = makeTempDir("kestro-netns");
    }
    void TearDown() override {
        // Processes first: a namespace is only gone once nothing runs in it any more.
        clients.clear();
        box.reset();
        pair.reset();
        if (!dir.empty()) {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    }

    // The box, inside the box namespace, on the veth address.
    void startBox(std::vector<std::string> faults = {}) {
        std::vector<std::string> argv{KESTRO_TVBOX, "--listen", kBoxHost, "--allow-non-loopback", "--model", "网络盒子",
                                      "--auth", "accept", "--strict-checksum", "--data-dir", (dir / "box").string(),
                                      "--events", events().string()};
        for (auto& fault : faults) argv.insert(argv.end(), {"--fault", fault});
        box = std::make_unique<ChildProcess>(pair->execIn(pair->box(), argv), dir, "box");
        ASSERT_TRUE(box->waitForOutput("listening on", 10s)) << "waited 10 s for the box; stderr: " << box->err();
    }

    // The kestro command, inside the client namespace, with settings and key of its own.
    ChildProcess& runKestro(const std::string& name, std::vector<std::string> args) {
        std::vector<std::string> argv{KESTRO_CLI, "-s", kBoxHost};
        argv.insert(argv.end(), args.begin(), args.end());
        // No system bus: an avahi-daemon of the machine would browse the machine's own network.
        std::vector<std::string> environment{"KESTRO_CONFIG_DIR=" + (dir / "cli-config").string(),
                                             "KESTRO_DATA_DIR=" + (dir / "cli-data").string(),
                                             "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir / "no-system-bus").string()};
        clients.push_back(std::make_unique<ChildProcess>(pair->execIn(pair->client(), argv), dir, name, environment));
        return *clients.back();
    }

    // Starts `kestro push` of 16 MiB (pushedFile()) at 20 mbit/s and returns it once 4 MiB have
    // arrived, so that a cut of the link falls in the middle of the push; null, with the failure
    // recorded, when that did not happen.
    static constexpr const char* kPushTarget = "/data/local/tmp/data.bin";
    fs::path pushedFile() const { return dir / "data.bin"; }
    ChildProcess* pushIntoTheCut() {
        if (!pair->limitRate("20mbit")) {
            ADD_FAILURE() << "cannot limit the rate";
            return nullptr;
        }
        startBox();
        if (HasFatalFailure()) return nullptr;
        writeApk(pushedFile(), 16u << 20);
        auto& push = runKestro("push", {"push", pushedFile().string(), kPushTarget});
        if (!waitUntil([&] { return sizeOnBox(kPushTarget) >= (4u << 20); }, 60s)) {
            ADD_FAILURE() << "waited 60 s for 4 MiB to arrive";
            return nullptr;
        }
        return &push;
    }

    fs::path events() const { return dir / "events.jsonl"; }
    fs::path onBox(const std::string& devicePath) const { return dir / "box" / devicePath.substr(1); }
    // What has arrived of a package streaming into the box's package manager (its session file).
    uintmax_t streamedSoFar() const {
        uintmax_t total = 0;
        std::error_code ec;
        for (fs::directory_iterator it(onBox("/data/app"), ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().starts_with("vmdl")) total += sizeOnBox("/data/app/" + it->path().filename().string() + "/base.apk");
        }
        return total;
    }
    uintmax_t sizeOnBox(const std::string& devicePath) const {
        std::error_code ec;
        auto size = fs::file_size(onBox(devicePath), ec);
        return ec ? 0 : size;
    }

    std::unique_ptr<NetworkPair> pair;
    fs::path dir;
    std::unique_ptr<ChildProcess> box;
    std::vector<std::unique_ptr<ChildProcess>> clients;
};

TEST_F(BadNetworkTest, InstallOf20MiBAtFivePercentLossArrivesIntact) {
    ASSERT_TRUE(pair->limitRate("100mbit"));
    ASSERT_TRUE(pair->loseAtRandom(0.05));
    startBox();
    auto apk = writeApk(dir / "big.apk", 20u << 20);

    auto started = std::chrono::steady_clock::now();
    auto& install = runKestro("install", {"install", apk.string()});
    auto status = install.wait(900s);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(status) << "the install did not end within 900 s";
    EXPECT_EQ(*status, 0) << install.err();
    EXPECT_EQ(install.out(), "安装成功：Success\n");

    // The box lists `cmd`: the package streams into its package manager, nothing is pushed.
    EXPECT_TRUE(eventsNamed(events(), "push").empty());
    auto installs = eventsNamed(events(), "install");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0]["verdict"], "Success");
    EXPECT_EQ(installs[0]["size"], fs::file_size(apk));
    EXPECT_EQ(installs[0]["sha256"], sha256OfFile(apk)) << "the file arrived unchanged";
    EXPECT_EQ(installs[0]["tmpPeakBytes"], 0);
    const long dropped = pair->droppedPackets();
    EXPECT_GT(dropped, 100) << "the loss rules were at work";
    std::printf("20 MiB install at 5 %% loss each way (100 mbit/s): %.1f s, %ld packets dropped\n", took.count(), dropped);
    RecordProperty("seconds", static_cast<int>(took.count()));
    RecordProperty("dropped_packets", static_cast<int>(dropped));
}

// The link goes down in the middle of a push and comes back: TCP carries the push on and the
// file arrives whole.
TEST_F(BadNetworkTest, PushSurvivesALinkCutThatEnds) {
    auto* pushing = pushIntoTheCut();
    ASSERT_TRUE(pushing);
    auto& push = *pushing;
    ASSERT_TRUE(pair->setBoxLink(false));
    std::this_thread::sleep_for(500ms);
    const auto sizeAtCut = sizeOnBox(kPushTarget);
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(sizeOnBox(kPushTarget), sizeAtCut) << "nothing arrives while the link is down";
    EXPECT_TRUE(push.running()) << "a few seconds without a link are not an error";
    ASSERT_TRUE(pair->setBoxLink(true));

    auto status = push.wait(180s);
    ASSERT_TRUE(status) << "the push did not end within 180 s of the link's return";
    EXPECT_EQ(*status, 0) << push.err();
    auto pushes = eventsNamed(events(), "push");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0]["sha256"], sha256OfFile(pushedFile()));
}

// The link goes down in the middle of a push and stays down. TCP alone would go on retrying for
// about 15 minutes (tcp_retries2); the push gives up once the box has acknowledged nothing for
// its acknowledgement deadline of 30 s, and the command exits with the timeout.
TEST_F(BadNetworkTest, PushOverALinkCutForGoodEndsAtTheAcknowledgementDeadline) {
    auto* pushing = pushIntoTheCut();
    ASSERT_TRUE(pushing);
    auto& push = *pushing;
    ASSERT_TRUE(pair->setBoxLink(false));
    auto cut = std::chrono::steady_clock::now();

    auto status = push.wait(120s);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - cut;
    ASSERT_TRUE(status) << "the push still ran 120 s after the cut";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(push.err(), "操作超时\n");
    EXPECT_GE(took.count(), 28);
    EXPECT_LT(took.count(), 40);
    EXPECT_TRUE(eventsNamed(events(), "push").empty()) << "the box never saw the push complete";
    std::printf("push over a link cut for good ended %.1f s after the cut with: %s", took.count(), push.err().c_str());
    RecordProperty("seconds_after_cut", static_cast<int>(took.count()));
}

// The app's device screen during an install over a link that is cut and comes back. The install
// fails with the timeout once the box has acknowledged nothing for 30 s, which also drops the
// connection; the screen's own reconnect attempts then bring it back once the link returns,
// without anyone tapping "重连".
TEST_F(BadNetworkTest, TheAppReconnectsByItselfWhenACutLinkReturns) {
#ifndef KESTRO_APP_SCREEN_PROBE
    GTEST_SKIP() << "built without the app";
#else
    ASSERT_TRUE(pair->limitRate("20mbit"));
    startBox();
    auto apk = writeApk(dir / "app.apk", 16u << 20);
    std::vector<std::string> argv{KESTRO_APP_SCREEN_PROBE, kBoxHost, apk.string(), dir.string()};
    std::vector<std::string> environment{"KESTRO_CONFIG_DIR=" + (dir / "app-config").string(),
                                         "KESTRO_DATA_DIR=" + (dir / "app-data").string()};
    clients.push_back(std::make_unique<ChildProcess>(pair->execIn(pair->client(), argv), dir, "app", environment));
    auto& app = *clients.back();
    ASSERT_TRUE(waitUntil([&] { return streamedSoFar() >= (4u << 20); }, 60s))
        << "waited 60 s for 4 MiB of the package to arrive; the screen said: " << app.out() << app.err();
    ASSERT_TRUE(pair->setBoxLink(false));
    auto cut = std::chrono::steady_clock::now();

    ASSERT_TRUE(app.waitForOutput("操作超时", 60s)) << "the screen said: " << app.out();
    std::chrono::duration<double> failedAfter = std::chrono::steady_clock::now() - cut;
    EXPECT_GE(failedAfter.count(), 28);
    EXPECT_LT(failedAfter.count(), 40);
    std::this_thread::sleep_for(2s);  // the first reconnect attempts run into the cut
    ASSERT_TRUE(pair->setBoxLink(true));

    // What the screen showed from the failed install on: the drop, attempts, and the connection back.
    auto sinceFailure = [&] {
        std::vector<nlohmann::json> lines;
        std::istringstream out(app.out());
        bool failed = false;
        for (std::string text; std::getline(out, text);) {
            auto line = nlohmann::json::parse(text, nullptr, false);
            if (!line.is_object()) continue;
            failed = failed || line["result"].get<std::string>().find("操作超时") != std::string::npos;
            if (failed) lines.push_back(std::move(line));
        }
        return lines;
    };
    auto reconnected = [&] {
        auto lines = sinceFailure();
        return std::any_of(lines.begin(), lines.end(), [](const auto& line) { return line["connected"] == true; });
    };
    EXPECT_TRUE(waitUntil(reconnected, 60s)) << "waited 60 s for the screen to reconnect; it said: " << app.out();
    auto lines = sinceFailure();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) { return line["connected"] == false; }))
        << "the screen showed the drop";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) { return line["attempts"] > 0; }))
        << "by its own reconnect attempts";
    std::printf("app install over a cut link: failed %.1f s after the cut; screen back after: %s\n", failedAfter.count(),
                lines.empty() ? "-" : lines.back().dump().c_str());
#endif
}

// The box vanishes (every packet dropped) while a key press runs on it: that press ends at its
// 10 s shell deadline without an error, as a shell command's deadline is no error; the next
// press gets no answer to its OPEN and fails with the timeout after 15 s.
TEST_F(BadNetworkTest, KeyPressesOnAVanishedBoxEndAtTheirDeadlines) {
    startBox({"input-delay=2"});
    auto started = std::chrono::steady_clock::now();
    auto& keys = runKestro("key", {"key", "home", "back"});
    ASSERT_TRUE(waitUntil([&] { return !eventsNamed(events(), "shell").empty(); }, 20s))
        << "waited 20 s for the first press to reach the box";
    ASSERT_TRUE(pair->vanishBox());

    auto status = keys.wait(90s);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(status) << "the command did not end within 90 s";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(keys.err(), "操作超时\n");
    EXPECT_GE(took, 25s) << "the first press's 10 s deadline, then the second's 15 s open deadline";
    EXPECT_LT(took, 40s);
    auto shells = eventsNamed(events(), "shell");
    ASSERT_EQ(shells.size(), 1u) << "the second press never reached the box";
    // The first press went out alone (its run carries the line that reports the exit status);
    // the second waited for the next run, which never reached the box.
    EXPECT_EQ(shells[0]["command"].get<std::string>().rfind("input keyevent 3;", 0), 0u) << shells[0]["command"];
    std::printf("two key presses on a box that vanished during the first: ended after %.1f s with %s", took.count(),
                keys.err().c_str());
}

// The box reboots while the package manager runs: the script's stream breaks, the log poller
// finds the connection gone, and the verdict says the connection broke.
TEST_F(BadNetworkTest, BoxRebootingDuringAnInstallGivesTheConnectionLostVerdict) {
    startBox({"pm-time=6", "reboot-offline=3"});
    auto apk = writeApk(dir / "app.apk", 256u << 10);
    auto& install = runKestro("install", {"install", apk.string()});
    // The box lists `cmd`: the package streams into its package manager, which takes 6 s once the
    // whole package is in.
    ASSERT_TRUE(waitUntil([&] { return streamedSoFar() >= fs::file_size(apk); }, 60s))
        << "waited 60 s for the whole package to reach the package manager";
    auto& reboot = runKestro("reboot", {"reboot"});
    auto rebooted = reboot.wait(30s);
    ASSERT_TRUE(rebooted);
    EXPECT_EQ(*rebooted, 0) << reboot.err();

    auto status = install.wait(60s);
    ASSERT_TRUE(status) << "the install did not end within 60 s of the reboot";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(install.err(), "安装失败：安装过程中和盒子的连接断了，请在电视上看一下是否已经装好\n");
    EXPECT_EQ(eventsNamed(events(), "offline").size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return !eventsNamed(events(), "boot").empty(); }, 20s)) << "the box came back";
}

// The client's namespace has one network, on a veth: a wired interface. Without --prefix or
// --interface the scan takes no wired network, says what to name instead and probes nothing; named
// with --interface, the same network is scanned and the box is found.
TEST_F(BadNetworkTest, ScanProbesAWiredNetworkOnlyWhenItIsNamed) {
    startBox();
    auto& unnamed = runKestro("scan-unnamed", {"scan"});
    auto status = unnamed.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(unnamed.err().find("--prefix"), std::string::npos) << unnamed.err();
    EXPECT_NE(unnamed.err().find("--interface"), std::string::npos) << unnamed.err();
    EXPECT_EQ(unnamed.out(), "");
    EXPECT_TRUE(eventsNamed(events(), "connection").empty()) << "nothing may have been probed";

    auto& named = runKestro("scan-named", {"scan", "--interface", "kc0", "--json"});
    status = named.wait(120s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << named.err();
    // One JSON line of the found box.
    const std::string out = named.out();
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    const auto found = nlohmann::json::parse(out);
    EXPECT_EQ(found["type"], "found");
    EXPECT_EQ(found["box"], NetworkPair::kBoxAddress);
    EXPECT_EQ(found["model"], "Android TV");
    EXPECT_EQ(found["needs_authorization"], true) << "the box asks for authentication, which a scan does not give it";
    EXPECT_EQ(found["mdns_names"], nlohmann::json::array());
}

}  // namespace
}  // namespace kestro::testing
