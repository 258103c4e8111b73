// Every action of the app across a link with a long round-trip time: a loopback proxy holds each
// piece of data for half the round trip in each direction. Nothing may fail or arrive changed
// because answers are slow; the figures show what the latency costs.

#include "adb/services/install.h"
#include "adb/services/push.h"
#include "adb/services/shell.h"
#include "adb/connection.h"
#include "adb/services/text_input.h"
#include "delay_proxy.h"

#include "../../support/client_fixture.h"
#include "../../support/test_files.h"
#include "../../support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace kestro::adb {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

asio::awaitable<std::shared_ptr<delayproxy::DelayProxy>> startProxy(uint16_t target, std::chrono::milliseconds rtt) {
    delayproxy::DelayProxy::Options options;
    options.listen = {asio::ip::address_v4::loopback(), 0};
    options.target = {asio::ip::address_v4::loopback(), target};
    options.oneWayDelay = std::chrono::duration_cast<std::chrono::microseconds>(rtt) / 2;
    co_return delayproxy::DelayProxy::start(co_await asio::this_coro::executor, options);
}

asio::awaitable<void> stopProxy(std::shared_ptr<delayproxy::DelayProxy> proxy) {
    proxy->stop();
    co_return;
}

asio::awaitable<void> typeText(std::shared_ptr<ADBConnection> c, std::string text) {
    co_await adb::shell(c, inputTextCommand(text), platform::durations().shellAction);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class LatencyTest : public testing::ClientTest, public ::testing::WithParamInterface<int> {
protected:
    void TearDown() override {
        testing::ClientTest::TearDown();
        if (proxy) proxyRuntime.runSync(stopProxy(proxy));
        fs::remove_all(scratch);
    }
    platform::Runtime proxyRuntime;
    std::shared_ptr<delayproxy::DelayProxy> proxy;
    fs::path scratch = testing::makeTempDir("kestro-latency");
};

// Connect, a key press, text, and the install of a 1 MiB package (push, script and log poller)
// at each round-trip time; the package arrives byte for byte and every action reaches the box.
TEST_P(LatencyTest, EveryActionCompletesIntact) {
    const auto rtt = std::chrono::milliseconds(GetParam());
    auto box = startBox([](tvbox::BoxConfig& config) { config.model = "远方的盒子"; });
    proxy = proxyRuntime.runSync(startProxy(box->port(), rtt));
    const std::string host = "127.0.0.1:" + std::to_string(proxy->port());

    auto started = std::chrono::steady_clock::now();
    auto c = connected(host);
    const double connectSeconds = secondsSince(started);
    EXPECT_EQ(c->deviceModel(), "远方的盒子");
    EXPECT_GE(connectSeconds, 2 * rtt.count() / 1000.0) << "the TCP connect and the CNXN exchange each cost a round trip";

    started = std::chrono::steady_clock::now();
    run(adb::sendKeyEvent(c, 3));
    const double keySeconds = secondsSince(started);
    auto key = box->waitForEvent("key", 5s);
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)["code"], 3);

    run(typeText(c, "100% it's"));
    auto text = box->waitForEvent("text", 5s);
    ASSERT_TRUE(text);
    EXPECT_EQ((*text)["text"], "100% it's");

    const fs::path apk = scratch / "far.apk";
    testing::writeFileBytes(apk, testing::apkWithPayload(1u << 20, GetParam()));
    std::vector<double> progress;
    adb::Progress report = [&progress](double fraction) { progress.push_back(fraction); };
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(adb::install(c, apk.string(), report), 120s), "Success");
    const double installSeconds = secondsSince(started);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
    auto installed = box->waitForEvent("install", 5s);
    ASSERT_TRUE(installed);
    EXPECT_EQ((*installed)["sha256"], testing::sha256OfFile(apk)) << "streamed into the package manager intact";
    EXPECT_TRUE(c->isConnected());

    std::printf("round trip %d ms: connect %.2f s, key press %.2f s, install of 1 MiB %.1f s\n", GetParam(),
                connectSeconds, keySeconds, installSeconds);
}

INSTANTIATE_TEST_SUITE_P(RoundTrips, LatencyTest, ::testing::Values(100, 400),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

}  // namespace
}  // namespace kestro::adb
