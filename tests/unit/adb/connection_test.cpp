#include "adb/connection.h"

#include "adb/stream.h"
#include "platform/notification_center.h"
#include "platform/tasks.h"

#include "support/eventually.h"
#include "support/pipe_device.h"

#include <gtest/gtest.h>

#include <future>

namespace kestro::adb {
namespace {
using namespace std::chrono_literals;
using testing::awaitFuture;
using testing::errorText;
using testing::PipeDevice;
using testing::startOn;

// Completes a future when the connection announces its end; counts the announcements.
struct DisconnectWatch {
    explicit DisconnectWatch(const void* object)
        : subscription(platform::NotificationCenter::defaultCenter().subscribe(
              ADBConnection::didDisconnectNotification, [this, object](const platform::Notification& n) {
                  if (n.object != object) return;
                  if (count++ == 0) announced.set_value();
              })) {}
    bool waitForIt() { return announced.get_future().wait_for(10s) == std::future_status::ready; }
    std::promise<void> announced;
    std::atomic<int> count{0};
    platform::NotificationCenter::Subscription subscription;
};

asio::awaitable<std::optional<Bytes>> readChunkOf(std::shared_ptr<ADBStream> stream) { co_return co_await stream->readChunk(); }
asio::awaitable<void> sleepLong() { co_await platform::sleepFor(3600); }
asio::awaitable<void> spawnOn(std::shared_ptr<ADBConnection> connection, asio::awaitable<void> work) {
    connection->spawn(std::move(work));
    co_return;
}

class ConnectionTest : public ::testing::Test {
protected:
    // Opens "shell:x" and answers it from remote id 77.
    std::shared_ptr<ADBStream> openStream() {
        auto opening = startOn(runtime, connection->open("shell:x"));
        auto open = device.read();
        EXPECT_EQ(open.command, A_OPEN);
        device.send(ADBMessage{A_OKAY, 77, open.arg0, {}});
        return awaitFuture(opening);
    }

    void TearDown() override { runtime.runSync(connection->close()); }

    platform::Runtime runtime;
    PipeDevice device{runtime};
    std::shared_ptr<ADBConnection> connection = device.makeConnection();
};

TEST_F(ConnectionTest, HandshakeSignsTheFirstTokenAndSendsTheKeyForTheSecond) {
    auto done = startOn(runtime, connection->connect(5));
    auto hello = device.read();
    EXPECT_EQ(hello, (ADBMessage{A_CNXN, 0x01000000, 0x100000, adbCString("host::")}));
    const Bytes token(20, 7);
    const ADBMessage expected[] = {
        {A_AUTH, kAuthSignature, 0, Bytes(256, 0xAB)},
        {A_AUTH, kAuthPublicKey, 0, adbCString("KEY kestro@ios")},
        {A_AUTH, kAuthSignature, 0, Bytes(256, 0xAB)},
    };
    for (const auto& answer : expected) {
        device.send(ADBMessage{A_AUTH, kAuthToken, 0, token});
        EXPECT_EQ(device.read(), answer);
    }
    const std::string banner = "device::ro.product.name=x;ro.product.model=客厅 电视;features=a";
    device.send(ADBMessage{A_CNXN, 0x01000001, 4096, Bytes(banner.begin(), banner.end())});
    awaitFuture(done);
    EXPECT_TRUE(connection->isConnected());
    EXPECT_EQ(connection->deviceModel(), "客厅 电视");
    EXPECT_EQ(connection->peerMaxData(), 4096u);
}

TEST_F(ConnectionTest, DataThatArrivesWithTheEndOfTheStreamIsDeliveredFirst) {
    device.connect(connection);
    DisconnectWatch watch(connection.get());
    auto stream = openStream();
    Bytes both = ADBMessage{A_WRTE, 77, stream->localId, Bytes{'h', 'e', 'l', 'l', 'o'}}.encoded();
    device.sendBytes(both);
    device.close();
    EXPECT_EQ(runtime.runSync(readChunkOf(stream)), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(runtime.runSync(readChunkOf(stream)), std::nullopt) << "then the end of the stream";
    ASSERT_TRUE(watch.waitForIt());
    EXPECT_FALSE(connection->isConnected());
}

TEST_F(ConnectionTest, CloseReturnsOnceEveryTaskOfTheConnectionHasEnded) {
    device.connect(connection);
    auto pendingOpen = startOn(runtime, connection->open("shell:never answered"));
    EXPECT_EQ(device.read().command, A_OPEN);
    runtime.runSync(spawnOn(connection, sleepLong()));
    runtime.runSync(connection->close());
    EXPECT_EQ(errorText(pendingOpen), "连接失败：连接已关闭");
    EXPECT_EQ(connection.use_count(), 1) << "no task of the connection holds it after close()";
}

TEST_F(ConnectionTest, ABoxThatClosesRightAfterItsCNXNIsNoGhost) {
    DisconnectWatch watch(connection.get());
    auto done = startOn(runtime, connection->connect(5));
    EXPECT_EQ(device.read().command, A_CNXN);
    device.send(ADBMessage{A_CNXN, 0x01000000, 0x100000, {}});
    device.close();
    try {
        awaitFuture(done);
        ASSERT_TRUE(watch.waitForIt()) << "a connection that came up announces its end";
    } catch (const ADBError& e) {
        EXPECT_EQ(e.errorDescription(), "连接失败：连接已关闭");
    }
    EXPECT_FALSE(connection->isConnected());
    testing::disconnectOn(runtime, connection);
    EXPECT_LE(watch.count, 1);
}

TEST_F(ConnectionTest, DisconnectFromAnotherThreadClearsIsConnectedAtOnce) {
    device.connect(connection);
    ASSERT_TRUE(connection->isConnected());
    connection->disconnect();
    EXPECT_FALSE(connection->isConnected());
}

TEST_F(ConnectionTest, AFloodOfWritesIsHeldBackByTheChannelNotByMemory) {
    PipeDevice narrow(runtime, 64 * 1024);
    auto flooded = narrow.makeConnection();
    narrow.connect(flooded);
    auto opening = startOn(runtime, flooded->open("shell:x"));
    auto open = narrow.read();
    narrow.send(ADBMessage{A_OKAY, 77, open.arg0, {}});
    auto stream = awaitFuture(opening);
    // The device writes without ever reading the OKAYs that each of its writes costs.
    std::vector<std::future<void>> sends;
    for (int i = 0; i < 20000; ++i) sends.push_back(narrow.startSend(ADBMessage{A_WRTE, 77, stream->localId, Bytes(8, 1)}));
    EXPECT_TRUE(testing::eventually([&] { return narrow.unreadByDevice() >= 64 * 1024; }, 5s,
                                    "the OKAYs to fill the device's side"));
    EXPECT_LE(narrow.unreadByClient(), 64u * 1024 + 32) << "the client stops reading instead of queueing";
    EXPECT_EQ(sends.back().wait_for(0s), std::future_status::timeout) << "so the device is held back";
    runtime.runSync(flooded->close());
}

}  // namespace
}  // namespace kestro::adb
