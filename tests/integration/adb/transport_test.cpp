/*
 * Checks how a client connection comes up and, above all, how it ends: refused, timed out, closed
 * from this side, closed by the peer or broken by a bad message. The tests start an operation on
 * the runtime, act as the peer from the test thread, then look at the error in the waiting future
 * and at the number of disconnect notifications. A connection that was up is expected to post one,
 * and one that timed out in the handshake none.
 */
#include "adb/connection.h"

#include "adb/stream.h"
#include "platform/durations.h"
#include "platform/notification_center.h"

#include "../../support/eventually.h"
#include "../../support/scripted_peer.h"
#include "../../support/test_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace kestro::adb {
namespace {
using namespace std::chrono_literals;
using testing::ScriptedPeer;


// Counts disconnect notifications posted for one connection.
struct NotificationCounter {
    explicit NotificationCounter(const void* object)
        : subscription(platform::NotificationCenter::defaultCenter().subscribe(
              ADBConnection::didDisconnectNotification, [this, object](const platform::Notification& n) {
                  // The default center is shared by the whole program, so notifications about
                  // other connections are filtered out by object address.
                  if (n.object == object) ++count;
              })) {}
    // Declared before the subscription, so it exists before the callback can run and is destroyed
    // after the subscription. Atomic because the callback may run on another thread than the test.
    std::atomic<int> count{0};
    platform::NotificationCenter::Subscription subscription;
};

using testing::awaitFuture;
using testing::startOn;

// Waits for the operation and hands back its ADBError. An operation that succeeds fails the test,
// and the notConnected returned then is just a filler.
template <class T>
ADBError errorOf(std::future<T>& future) {
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << "operation did not end";
    try {
        future.get();
    } catch (const ADBError& e) {
        return e;
    }
    ADD_FAILURE() << "no ADBError";
    return ADBError::notConnected();
}

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Durations shortened;
        shortened.tcpReady = 2;
        shortened.openStream = 0.3;
        platform::setDurationsForTesting(shortened);
    }
    void TearDown() override { platform::setDurationsForTesting({}); }

    std::shared_ptr<ADBConnection> makeConnection(const std::string& host) {
        return ADBConnection::create(runtime.executor(), host, std::make_shared<testing::FixedClientKey>());
    }

    // Connects through the real handshake; the peer answers CNXN at once, as an open box does.
    std::shared_ptr<ADBConnection> connectTo(ScriptedPeer& peer, uint32_t maxData = 0x100000,
                                             const std::string& banner = "device::ro.product.name=box;ro.product.model=Box;features=") {
        auto connection = makeConnection(peer.host());
        auto done = startOn(runtime, connection->connect(5));
        peer.accept();
        auto cnxn = peer.readMessage();
        EXPECT_TRUE(cnxn && cnxn->command == A_CNXN);
        // The third value becomes peerMaxData(), and ro.product.model in the banner becomes
        // deviceModel(), here "Box".
        peer.send(ADBMessage{A_CNXN, 0x01000000, maxData, Bytes(banner.begin(), banner.end())});
        EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
        done.get();
        return connection;
    }

    // disconnect() from another thread is handed to the network thread; tests wait for it so that
    // nothing is left suspended when the runtime goes away.
    void closeNow(const std::shared_ptr<ADBConnection>& connection) {
        testing::disconnectOn(runtime, connection);
    }

    platform::Runtime runtime;
};

TEST_F(TransportTest, RefusedPortFailsAtOnceWithTheSystemText) {
    ScriptedPeer peer;
    peer.stopListening();
    auto connection = makeConnection(peer.host());
    auto started = std::chrono::steady_clock::now();
    auto done = startOn(runtime, connection->connect(5));
    ADBError error = errorOf(done);
    EXPECT_EQ(error.errorDescription(), "连接失败：Connection refused");
    // Well under both the 2 of tcpReady and the 5 given to connect(), so the refusal itself ended
    // the attempt and not a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_FALSE(connection->isConnected());
}

TEST_F(TransportTest, SilentPeerGivesAuthTimeoutWithoutNotification) {
    ScriptedPeer peer;
    auto connection = makeConnection(peer.host());
    NotificationCounter notes(connection.get());
    auto done = startOn(runtime, connection->connect(0.3));
    // TCP comes up but the peer sends no CNXN, so the limit of 0.3 runs out in the handshake.
    peer.accept();
    ADBError error = errorOf(done);
    EXPECT_EQ(error.kind(), ADBError::Kind::authTimeout);
    EXPECT_FALSE(connection->isConnected());
    EXPECT_TRUE(peer.clientClosed(2s)) << "the socket is closed after the timeout";
    EXPECT_EQ(notes.count, 0);
    // A torn-down object cannot connect again.
    auto again = startOn(runtime, connection->connect(1));
    EXPECT_EQ(errorOf(again).kind(), ADBError::Kind::notConnected);
}

TEST_F(TransportTest, DisconnectFailsEveryWaiterAndNotifiesOnce) {
    ScriptedPeer peer;
    auto connection = connectTo(peer);
    EXPECT_TRUE(connection->isConnected());
    EXPECT_EQ(connection->deviceModel(), "Box");
    EXPECT_EQ(connection->peerMaxData(), 0x100000u);
    NotificationCounter notes(connection.get());

    auto pendingOpen = startOn(runtime, connection->open("shell:sleep 100"));
    auto open = peer.readMessage();
    // Seeing the OPEN makes sure that the open is waiting for its answer when the connection
    // closes.
    ASSERT_TRUE(open && open->command == A_OPEN);
    closeNow(connection);
    closeNow(connection);  // silent the second time
    EXPECT_EQ(errorOf(pendingOpen).errorDescription(), "连接失败：连接已关闭");
    EXPECT_FALSE(connection->isConnected());
    EXPECT_EQ(notes.count, 1);
    auto late = startOn(runtime, connection->open("shell:"));
    EXPECT_EQ(errorOf(late).kind(), ADBError::Kind::notConnected);
}

TEST_F(TransportTest, PeerClosingNotifiesOnce) {
    ScriptedPeer peer;
    auto connection = connectTo(peer);
    NotificationCounter notes(connection.get());
    peer.closeClient();
    EXPECT_TRUE(testing::eventually([&] { return !connection->isConnected(); }, 5s, "the connection to end"));
    closeNow(connection);
    // Leaves time for an unwanted second notification to arrive before the count is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(notes.count, 1);
}

TEST_F(TransportTest, BadMagicEndsTheConnectionForEveryone) {
    ScriptedPeer peer;
    auto connection = connectTo(peer);
    NotificationCounter notes(connection.get());
    auto pendingOpen = startOn(runtime, connection->open("shell:x"));
    ASSERT_TRUE(peer.readMessage());
    Bytes bad = ADBMessage{A_OKAY, 1, 1, {}}.encoded();
    // Byte 20 starts the magic, the last of six 4-byte header fields, which must be the bitwise
    // complement of the command. One flipped bit is enough to break that.
    bad[20] ^= 1;
    peer.send(bad);
    EXPECT_EQ(errorOf(pendingOpen).errorDescription(), "操作失败：消息校验失败");
    // The waiter may fail before the notification is posted, so the count is polled.
    EXPECT_TRUE(testing::eventually([&] { return notes.count != 0; }, 5s, "the notification of the end"));
    EXPECT_EQ(notes.count, 1);
    closeNow(connection);
}

}  // namespace
}  // namespace kestro::adb
