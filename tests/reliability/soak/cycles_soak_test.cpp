// A thousand connect / key / disconnect cycles against one box, as a remote-control user who
// reconnects all day would make them. The client must not leak a descriptor or memory per cycle,
// and every key press must reach the box, in order.

#include "adb/services/install.h"
#include "adb/services/push.h"
#include "adb/services/shell.h"
#include "adb/connection.h"
#include "platform/durations.h"
#include "platform/runtime.h"

#include "../../support/client_fixture.h"
#include "../../support/eventually.h"
#include "../child_process.h"
#include "../process_stats.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <malloc.h>
#include <filesystem>
#include <fstream>

namespace kestro::adb {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every deadline of a cycle, shortened from the defaults so that the timers a cycle leaves behind
// lapse a few seconds after it rather than a quarter of a minute; still far above what a cycle on
// loopback takes.
constexpr double kCycleDeadline = 4;

asio::awaitable<void> connectPressDisconnect(std::string host, std::shared_ptr<ClientKey> key, int code) {
    auto executor = co_await asio::this_coro::executor;
    auto connection = ADBConnection::create(executor, std::move(host), std::move(key));
    co_await connection->connect(kCycleDeadline);
    co_await adb::sendKeyEvent(connection, code);
    connection->disconnect();
}

// What the process holds: descriptors, resident memory, and heap bytes in use (which, unlike
// resident memory, drop again when freed memory stays with the allocator).
struct Figures {
    size_t fds = 0;
    size_t resident = 0;
    size_t heap = 0;
    static Figures now() {
        auto heap = mallinfo2();
        return {testing::openFileCount(), testing::residentBytes(), heap.uordblks + heap.hblkhd};
    }
};

std::vector<int> keyCodesIn(const fs::path& events) {
    std::vector<int> codes;
    std::ifstream in(events);
    for (std::string line; std::getline(in, line);) {
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "key") codes.push_back(event.at("code").get<int>());
    }
    return codes;
}

TEST(CycleSoak, ThousandConnectKeyDisconnectCyclesLeakNothing) {
    fs::path dir = testing::makeTempDir("kestro-soak");
    // The box runs as a process of its own, so what this process holds is the client's alone.
    testing::ChildProcess box({KESTRO_TVBOX, "--listen", "127.0.0.1:0", "--model", "Soak", "--auth", "accept",
                               "--strict-checksum", "--data-dir", (dir / "box").string(), "--events",
                               (dir / "events.jsonl").string()},
                              dir, "box");
    auto listening = box.waitForOutput("listening on ", 10s);
    ASSERT_TRUE(listening) << "waited 10 s for the box to listen; stderr: " << box.err();
    const std::string host = listening->substr(listening->find("127.0.0.1"));

    platform::Durations shortened;
    shortened.tcpReady = shortened.openStream = shortened.messageRest = shortened.keyEvent = kCycleDeadline;
    platform::setDurationsForTesting(shortened);
    platform::Runtime runtime;
    auto key = clientKeyFrom(testing::testKeyManager());
    int sentCodes = 0;
    auto cycles = [&](int count) {
        for (int i = 0; i < count; ++i, ++sentCodes) {
            auto cycle = testing::startOn(runtime, connectPressDisconnect(host, key, 1 + sentCodes % 250));
            testing::awaitFuture(cycle, 30s);
        }
    };
    // Each connect's deadline races keep what their time-out actions need (the connection's
    // socket object among them) until their timers lapse, kCycleDeadline at most after the cycle;
    // only then is what a cycle leaves behind visible.
    auto afterDeadlinesLapse = [] {
        std::this_thread::sleep_for(std::chrono::duration<double>(kCycleDeadline + 1));
    };
    // Warm up: the first cycles create what stays for the life of the process (the key, the
    // allocator's arenas).
    cycles(20);
    afterDeadlinesLapse();
    const auto start = Figures::now();
    auto started = std::chrono::steady_clock::now();
    cycles(1000);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    const size_t peakDuringCycles = testing::peakResidentBytes();
    afterDeadlinesLapse();
    const auto end = Figures::now();
    // A second thousand: memory freed after the first is taken again, so resident memory stays
    // where the first thousand's passing peak left it.
    cycles(1000);
    afterDeadlinesLapse();
    const auto second = Figures::now();

    std::printf("1,000 connect/key/disconnect cycles in %.1f s. Open descriptors %zu -> %zu; heap in use %.2f -> %.2f "
                "MiB; resident %.1f -> %.1f MiB (peak %.1f MiB while the cycles' deadline timers ran); after a "
                "second thousand: %zu descriptors, heap %.2f MiB, resident %.1f MiB\n",
                took.count(), start.fds, end.fds, testing::mebibytes(start.heap), testing::mebibytes(end.heap),
                testing::mebibytes(start.resident), testing::mebibytes(end.resident),
                testing::mebibytes(peakDuringCycles), second.fds, testing::mebibytes(second.heap),
                testing::mebibytes(second.resident));
    RecordProperty("fds_start", static_cast<int>(start.fds));
    RecordProperty("fds_end", static_cast<int>(end.fds));
    RecordProperty("heap_kib_start", static_cast<int>(start.heap / 1024));
    RecordProperty("heap_kib_end", static_cast<int>(end.heap / 1024));
    RecordProperty("resident_kib_start", static_cast<int>(start.resident / 1024));
    RecordProperty("resident_kib_end", static_cast<int>(end.resident / 1024));
    EXPECT_EQ(end.fds, start.fds) << "a descriptor left open per cycle (or per few) would show here";
    EXPECT_EQ(second.fds, start.fds);
    if (testing::kFiguresMeaningful && start.heap > 0) {
        EXPECT_LT(end.heap, start.heap + (1u << 20)) << "more than 1 KiB a cycle is still held";
        EXPECT_LT(second.heap, start.heap + (1u << 20));
    }
    if (testing::kFiguresMeaningful) {
        EXPECT_LT(second.resident, end.resident + (4u << 20)) << "resident memory grows from one thousand to the next";
    }

    // Every press reached the box, in the order sent.
    std::vector<int> expected;
    for (int i = 0; i < sentCodes; ++i) expected.push_back(1 + i % 250);
    std::vector<int> received;
    auto allArrived = [&] { return (received = keyCodesIn(dir / "events.jsonl")).size() >= expected.size(); };
    EXPECT_TRUE(testing::eventually(allArrived, 10s, "the box's key events"));
    EXPECT_EQ(received, expected);
    box.kill();
    fs::remove_all(dir);
    platform::setDurationsForTesting({});
}

}  // namespace
}  // namespace kestro::adb
