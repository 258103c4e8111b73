/*
 * Drives a client connection against a scripted device, with the test reading and answering each
 * message by hand. Operations start in the background through startOn, because most finish only
 * after the device's reply, and awaitFuture or errorText then collects the outcome. Once the
 * handshake is done, openStream answers the OPEN with device id 77, and later messages must use
 * that id. Stream messages put the sender's id first, so the two ids swap places with the
 * direction. The runtime must outlive the device and the connection, and connections are closed
 * before it goes.
 */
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
    // The subscription starts here, so a watch must be created before the disconnect it is meant
    // to see.
    explicit DisconnectWatch(const void* object)
        : subscription(platform::NotificationCenter::defaultCenter().subscribe(
              ADBConnection::didDisconnectNotification, [this, object](const platform::Notification& n) {
                  // The notification centre is shared by the whole process, so other connections'
                  // announcements are filtered out by address.
                  if (n.object != object) return;
                  // Only the first announcement sets the promise, since setting it twice throws.
                  // Later ones still raise the count.
                  if (count++ == 0) announced.set_value();
              })) {}
    // Call it once per watch: a promise gives out its future a single time.
    bool waitForIt() { return announced.get_future().wait_for(10s) == std::future_status::ready; }
    std::promise<void> announced;
    std::atomic<int> count{0};
    // Declared last, so that the promise and the counter exist before the handler can run and are
    // destroyed after the subscription.
    platform::NotificationCenter::Subscription subscription;
};

// These helpers take their arguments by value, so the coroutine's frame keeps the stream and the
// bytes alive while it is suspended.
asio::awaitable<std::optional<Bytes>> readChunkOf(std::shared_ptr<ADBStream> stream) { co_return co_await stream->readChunk(); }
asio::awaitable<void> writeOn(std::shared_ptr<ADBStream> stream, Bytes bytes) { co_await stream->write(bytes); }
asio::awaitable<void> sleepLong() { co_await platform::sleepFor(3600); }
// Wraps spawn in a coroutine so that the call itself is made on the runtime, not on the test's
// thread.
asio::awaitable<void> spawnOn(std::shared_ptr<ADBConnection> connection, asio::awaitable<void> work) {
    connection->spawn(std::move(work));
    co_return;
}

class ConnectionTest : public ::testing::Test {
protected:
    // Opens "shell:x" and answers it from remote id 77.
    std::shared_ptr<ADBStream> openStream() {
        // open() completes only after the device's OKAY, so it has to run in the background while
        // this thread plays the device.
        auto opening = startOn(runtime, connection->open("shell:x"));
        auto open = device.read();
        EXPECT_EQ(open.command, A_OPEN);
        // The OPEN's arg0 is the client's stream id and is sent back as the second argument; 77
        // becomes the stream's remote id.
        device.send(ADBMessage{A_OKAY, 77, open.arg0, {}});
        return awaitFuture(opening);
    }

    // Also runs after tests that have closed the connection themselves, so a second close() has to
    // be harmless.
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
    // The answers in order: a signature, then the public key, then a signature again. Sending the
    // key does not end the exchange, and a further token is signed like the first.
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
    // The value runs up to the next semicolon, with its space and its non-ASCII bytes kept.
    EXPECT_EQ(connection->deviceModel(), "客厅 电视");
    EXPECT_EQ(connection->peerMaxData(), 4096u);
}

TEST_F(ConnectionTest, DataThatArrivesWithTheEndOfTheStreamIsDeliveredFirst) {
    device.connect(connection);
    DisconnectWatch watch(connection.get());
    auto stream = openStream();
    Bytes both = ADBMessage{A_WRTE, 77, stream->localId, Bytes{'h', 'e', 'l', 'l', 'o'}}.encoded();
    // The message is sent as raw bytes and the device closes right behind it, so the client may
    // meet the data and the end together.
    device.sendBytes(both);
    device.close();
    EXPECT_EQ(runtime.runSync(readChunkOf(stream)), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(runtime.runSync(readChunkOf(stream)), std::nullopt) << "then the end of the stream";
    ASSERT_TRUE(watch.waitForIt());
    EXPECT_FALSE(connection->isConnected());
}

TEST_F(ConnectionTest, CloseReturnsOnceEveryTaskOfTheConnectionHasEnded) {
    device.connect(connection);
    // One open that is never answered and one sleep of an hour: close() has to end both, as
    // waiting for them would hang the test.
    auto pendingOpen = startOn(runtime, connection->open("shell:never answered"));
    EXPECT_EQ(device.read().command, A_OPEN);
    runtime.runSync(spawnOn(connection, sleepLong()));
    runtime.runSync(connection->close());
    EXPECT_EQ(errorText(pendingOpen), "连接失败：连接已关闭");
    // One is the fixture's own pointer; a task still alive would hold another.
    EXPECT_EQ(connection.use_count(), 1) << "no task of the connection holds it after close()";
}

TEST_F(ConnectionTest, ABoxThatClosesRightAfterItsCNXNIsNoGhost) {
    DisconnectWatch watch(connection.get());
    auto done = startOn(runtime, connection->connect(5));
    EXPECT_EQ(device.read().command, A_CNXN);
    device.send(ADBMessage{A_CNXN, 0x01000000, 0x100000, {}});
    device.close();
    // The device's close races with the end of the handshake, so both outcomes are accepted:
    // connect() succeeds and the end is announced, or connect() fails with the closed error.
    try {
        awaitFuture(done);
        ASSERT_TRUE(watch.waitForIt()) << "a connection that came up announces its end";
    } catch (const ADBError& e) {
        EXPECT_EQ(e.errorDescription(), "连接失败：连接已关闭");
    }
    EXPECT_FALSE(connection->isConnected());
    testing::disconnectOn(runtime, connection);
    // Zero if the connection never came up, one if it did. The explicit disconnect must not
    // announce a second time.
    EXPECT_LE(watch.count, 1);
}

TEST_F(ConnectionTest, DisconnectFromAnotherThreadClearsIsConnectedAtOnce) {
    device.connect(connection);
    ASSERT_TRUE(connection->isConnected());
    connection->disconnect();
    // Read straight after a call from the test's thread, so disconnect() itself must clear the
    // flag and not leave it to the runtime.
    EXPECT_FALSE(connection->isConnected());
}

TEST_F(ConnectionTest, AFloodOfWritesIsHeldBackByTheChannelNotByMemory) {
    // A separate pair with 64 KiB channels, small enough to fill quickly.
    PipeDevice narrow(runtime, 64 * 1024);
    auto flooded = narrow.makeConnection();
    narrow.connect(flooded);
    auto opening = startOn(runtime, flooded->open("shell:x"));
    auto open = narrow.read();
    narrow.send(ADBMessage{A_OKAY, 77, open.arg0, {}});
    auto stream = awaitFuture(opening);
    // The device writes without ever reading the OKAYs that each of its writes costs.
    std::vector<std::future<void>> sends;
    // Each message is a 24-byte header and 8 bytes of data. 20,000 of them make 640,000 bytes,
    // nearly ten times what the channel holds.
    for (int i = 0; i < 20000; ++i) sends.push_back(narrow.startSend(ADBMessage{A_WRTE, 77, stream->localId, Bytes(8, 1)}));
    EXPECT_TRUE(testing::eventually([&] { return narrow.unreadByDevice() >= 64 * 1024; }, 5s,
                                    "the OKAYs to fill the device's side"));
    // The 32 bytes of slack are one whole message.
    EXPECT_LE(narrow.unreadByClient(), 64u * 1024 + 32) << "the client stops reading instead of queueing";
    EXPECT_EQ(sends.back().wait_for(0s), std::future_status::timeout) << "so the device is held back";
    // TearDown closes only the fixture's connection, so this one is closed here.
    runtime.runSync(flooded->close());
}

// A device that announces a maximum payload under 4,096 bytes is refused; 0 keeps the default.
TEST(ConnectionHandshakeTest, ADeviceWithATinyMaximumPayloadIsRefused) {
    // 4095 is the largest size still refused; another test connects with 4096.
    for (uint32_t announced : {1u, 1024u, 4095u}) {
        SCOPED_TRACE(announced);
        platform::Runtime runtime;
        PipeDevice device{runtime};
        auto connection = device.makeConnection();
        auto done = startOn(runtime, connection->connect(5));
        EXPECT_EQ(device.read().command, A_CNXN);
        device.send(ADBMessage{A_CNXN, 0x01000000, announced, adbCString("device::ro.product.model=X")});
        EXPECT_EQ(errorText(done), "连接失败：设备的消息上限过小（" + std::to_string(announced) + " 字节）");
        EXPECT_FALSE(connection->isConnected());
        runtime.runSync(connection->close());
    }
}

// The OPEN's payload (the service and its zero) never exceeds what the device takes.
TEST_F(ConnectionTest, AnOpenLongerThanTheDeviceTakesIsNotSent) {
    device.connect(connection, 4096);
    // "shell:" is 6 bytes, so with 4090 more and the closing zero the payload is 4097, one too
    // many.
    auto tooLong = startOn(runtime, connection->open("shell:" + std::string(4090, 'x')));
    EXPECT_EQ(errorText(tooLong), "操作失败：请求超出设备的消息上限");

    // 6 + 4089 + 1 is exactly 4096. As the first message the device reads, it also shows that
    // nothing was sent for the refused open.
    auto fits = startOn(runtime, connection->open("shell:" + std::string(4089, 'x')));
    auto open = device.read();
    EXPECT_EQ(open.command, A_OPEN) << "the first OPEN was never sent";
    EXPECT_EQ(open.data.size(), 4096u);
    device.send(ADBMessage{A_OKAY, 77, open.arg0, {}});
    EXPECT_EQ(awaitFuture(fits)->remoteId, 77u);
}

// WRTE, OKAY and CLSE that name our stream with another device id than the one that answered its
// OPEN are ignored: no data delivered or acknowledged, no write released, no stream closed.
TEST_F(ConnectionTest, MessagesWithAnotherDeviceIdAreIgnored) {
    device.connect(connection);
    auto stream = openStream();
    const uint32_t local = stream->localId;

    device.send(ADBMessage{A_WRTE, 78, local, Bytes{'b', 'a', 'd'}});
    device.send(ADBMessage{A_WRTE, 0, local, Bytes{'z', 'e', 'r', 'o'}});
    device.send(ADBMessage{A_WRTE, 77, local, Bytes{'g', 'o', 'o', 'd'}});
    // An acknowledgement for either wrong WRTE would be left over and spoil the next read, which
    // expects the client's own WRTE.
    EXPECT_EQ(device.read(), (ADBMessage{A_OKAY, local, 77, {}})) << "only the right WRTE is acknowledged";
    EXPECT_EQ(runtime.runSync(readChunkOf(stream)), (Bytes{'g', 'o', 'o', 'd'}));

    // A write completes only when the device acknowledges it, so it stays pending through the
    // wrong OKAY and CLSE.
    auto writing = startOn(runtime, writeOn(stream, Bytes{'x'}));
    EXPECT_EQ(device.read(), (ADBMessage{A_WRTE, local, 77, Bytes{'x'}}));
    device.send(ADBMessage{A_OKAY, 78, local, {}});
    device.send(ADBMessage{A_CLSE, 78, local, {}});
    // A message the connection answers, so that everything before it has been handled.
    device.send(ADBMessage{A_WRTE, 77, local, Bytes{'s'}});
    EXPECT_EQ(device.read(), (ADBMessage{A_OKAY, local, 77, {}}));
    EXPECT_EQ(writing.wait_for(0s), std::future_status::timeout) << "the write waits for the right OKAY";
    EXPECT_EQ(runtime.runSync(readChunkOf(stream)), (Bytes{'s'})) << "the stream is still open";

    // The same OKAY and CLSE with the right id now take effect, so the id alone made the
    // difference.
    device.send(ADBMessage{A_OKAY, 77, local, {}});
    awaitFuture(writing);
    device.send(ADBMessage{A_CLSE, 77, local, {}});
    EXPECT_EQ(runtime.runSync(readChunkOf(stream)), std::nullopt) << "the right CLSE ends it";
}

}  // namespace
}  // namespace kestro::adb
