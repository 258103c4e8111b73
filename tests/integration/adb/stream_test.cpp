/*
 * Plays the device by hand against a real ADB client to check how a stream opens, writes, reads,
 * acknowledges and closes. A test calls connect() before it opens streams, because opening needs
 * the finished handshake. Client operations run as futures on the runtime's network thread, which
 * leaves the test thread free to read what the client sent and to decide when, or whether, to
 * answer. TearDown disconnects while the runtime still runs.
 */
#include "adb/stream.h"

#include "adb/connection.h"
#include "platform/durations.h"

#include "../../support/eventually.h"
#include "../../support/scripted_peer.h"
#include "../../support/test_runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kestro::adb {
namespace {
using namespace std::chrono_literals;
using testing::ScriptedPeer;
using testing::awaitFuture;
using testing::errorText;
using testing::startOn;

// A connected client and the scripted device at the other end.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Durations shortened;
        shortened.openStream = 0.3;
        platform::setDurationsForTesting(shortened);
    }
    void TearDown() override {
        if (connection) testing::disconnectOn(runtime, connection);
        platform::setDurationsForTesting({});
    }

    // Runs both sides of the handshake: the client's first message is read, then a CNXN goes back
    // whose second argument is the largest payload the device takes. That number caps the chunks
    // of write().
    void connect(uint32_t peerMaxData) {
        connection = ADBConnection::create(runtime.executor(), peer.host(), std::make_shared<testing::FixedClientKey>());
        auto done = startOn(runtime, connection->connect(5));
        peer.accept();
        ASSERT_TRUE(peer.readMessage());
        peer.send(ADBMessage{A_CNXN, 0x01000001, peerMaxData, {}});
        awaitFuture(done);
    }

    // Opens a stream and answers its OPEN with OKAY from remote id `remote`.
    std::shared_ptr<ADBStream> openStream(uint32_t remote = 0x1234) {
        auto opening = startOn(runtime, connection->open("shell:x"));
        auto open = peer.readMessage();
        EXPECT_TRUE(open && open->command == A_OPEN);
        // Seen from the device the ids swap places: its own id goes first and the client's, taken
        // from the OPEN, second. The third open of a connection is thus answered with OKAY(0x1234,
        // 3).
        peer.send(ADBMessage{A_OKAY, remote, open->arg0, {}});
        return awaitFuture(opening);
    }

    // A stream's state belongs to the network thread; the test reads it there.
    int pendingAcksOf(const std::shared_ptr<ADBStream>& stream) { return runtime.runSync(readPendingAcks(stream)); }
    bool isClosedNow(const std::shared_ptr<ADBStream>& stream) { return runtime.runSync(readIsClosed(stream)); }
    // The stream is passed by value so that the coroutine frame holds its own reference until the
    // network thread has run it.
    static asio::awaitable<int> readPendingAcks(std::shared_ptr<ADBStream> stream) { co_return stream->pendingAcks(); }
    static asio::awaitable<bool> readIsClosed(std::shared_ptr<ADBStream> stream) { co_return stream->isClosed(); }

    platform::Runtime runtime;
    ScriptedPeer peer;
    std::shared_ptr<ADBConnection> connection;
};

// An id is used up even when its open fails: the refused open takes 1, the unanswered one 2 and
// the accepted one 3.
TEST_F(StreamTest, OpensTakeIdsInOrderWhateverTheirOutcome) {
    connect(0x100000);
    // First: refused by CLSE.
    auto first = startOn(runtime, connection->open("sync:"));
    auto open1 = peer.readMessage();
    ASSERT_TRUE(open1);
    EXPECT_EQ(open1->arg0, 1u);
    EXPECT_EQ(open1->arg1, 0u);
    EXPECT_EQ(open1->data, adbCString("sync:"));
    // No stream exists on the device, so its own id is 0; the 1 tells the client which open is
    // refused.
    peer.send(ADBMessage{A_CLSE, 0, 1, {}});
    EXPECT_EQ(errorText(first), "操作失败：设备拒绝打开通道");

    // Second: never answered; a late OKAY is ignored.
    auto second = startOn(runtime, connection->open("shell:sleep"));
    auto open2 = peer.readMessage();
    ASSERT_TRUE(open2);
    EXPECT_EQ(open2->arg0, 2u);
    EXPECT_EQ(errorText(second), "操作超时");
    // Sent before the third open is answered, so the client handles it first, with id 2 already
    // given up.
    peer.send(ADBMessage{A_OKAY, 77, 2, {}});

    // Third: accepted with the device's id.
    auto stream = openStream(0x1234);
    EXPECT_EQ(stream->localId, 3u);
    EXPECT_EQ(stream->remoteId, 0x1234u);
    // Nothing was sent in reply to the late OKAY or the CLSE.
    EXPECT_FALSE(peer.readMessage(100ms));
}

TEST_F(StreamTest, WritesAreStopAndWaitInPeerSizedChunks) {
    struct Case {
        uint32_t peerMax;
        std::vector<size_t> sizes;
    };
    // 24 × 4096 + 1696 = 100000 bytes, and so is 65536 + 34464; with a limit of 1048576 everything
    // fits in one message.
    std::vector<size_t> small(24, 4096);
    small.push_back(1696);
    for (const auto& c : {Case{1048576, {100000}}, Case{65536, {65536, 34464}}, Case{4096, small}}) {
        SCOPED_TRACE(c.peerMax);
        connect(c.peerMax);
        auto stream = openStream();
        Bytes data(100000);
        // The chunk sizes are no multiples of 251, so the pattern starts at a different value in
        // each chunk and a swapped or repeated one would fail the final comparison.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
        auto writing = startOn(runtime, stream->write(data));
        Bytes received;
        for (size_t expected : c.sizes) {
            auto wrte = peer.readMessage();
            ASSERT_TRUE(wrte);
            EXPECT_EQ(wrte->command, A_WRTE);
            EXPECT_EQ(wrte->arg0, stream->localId);
            EXPECT_EQ(wrte->arg1, 0x1234u);
            EXPECT_EQ(wrte->data.size(), expected);
            received.insert(received.end(), wrte->data.begin(), wrte->data.end());
            EXPECT_FALSE(peer.readMessage(30ms)) << "a second WRTE before the OKAY";
            peer.send(ADBMessage{A_OKAY, 0x1234, stream->localId, {}});
        }
        awaitFuture(writing);
        EXPECT_EQ(received, data);
        testing::disconnectOn(runtime, connection);
        peer.closeClient();
    }
}

TEST_F(StreamTest, EarlyOkayIsCountedAndDataIsAcknowledgedOnArrival) {
    connect(0x100000);
    auto stream = openStream();
    peer.send(ADBMessage{A_OKAY, 0x1234, stream->localId, {}});  // before any write
    EXPECT_TRUE(testing::eventually([&] { return pendingAcksOf(stream) != 0; }, 5s, "the early OKAY to be counted"));
    EXPECT_EQ(pendingAcksOf(stream), 1);
    Bytes three{1, 2, 3};  // write() borrows the bytes until it returns
    auto writing = startOn(runtime, stream->write(three));
    ASSERT_TRUE(peer.readMessage());
    awaitFuture(writing);  // returns without another OKAY

    // WRTEs are acknowledged at once, also for ids without a stream; the payloads are kept in pieces.
    peer.send(ADBMessage{A_WRTE, 0x1234, stream->localId, Bytes{1, 2, 3, 4}});
    peer.send(ADBMessage{A_WRTE, 0x1234, stream->localId, Bytes{5, 6, 7, 8}});
    peer.send(ADBMessage{A_WRTE, 0x1234, stream->localId, Bytes{9, 10, 11, 12}});
    peer.send(ADBMessage{A_WRTE, 0x999, 42, Bytes{0}});
    // An acknowledgement carries the id that the WRTE was addressed to, in order of arrival; the
    // unknown 42 comes back as the first argument of the last OKAY.
    for (uint32_t expected : {stream->localId, stream->localId, stream->localId, 42u}) {
        auto okay = peer.readMessage();
        ASSERT_TRUE(okay);
        EXPECT_EQ(okay->command, A_OKAY);
        EXPECT_EQ(okay->arg0, expected);
    }
    // Ten bytes take the first two pieces whole and two bytes of the third; 11 and 12 must stay
    // buffered for the next read.
    auto ten = startOn(runtime, stream->readExactly(10));
    EXPECT_EQ(awaitFuture(ten), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    auto rest = startOn(runtime, stream->readChunk());
    EXPECT_EQ(awaitFuture(rest), (Bytes{11, 12}));
}

TEST_F(StreamTest, DeviceCloseEndsReadersAfterBufferedDataAndFailsWriters) {
    connect(0x100000);
    auto stream = openStream();
    // Asks for ten bytes but gets five before the CLSE, so it ends with an error and not with a
    // short result.
    auto pendingRead = startOn(runtime, stream->readExactly(10));
    peer.send(ADBMessage{A_WRTE, 0x1234, stream->localId, Bytes{1, 2, 3, 4, 5}});
    peer.send(ADBMessage{A_CLSE, 0x1234, stream->localId, {}});
    EXPECT_EQ(errorText(pendingRead), "操作失败：流已关闭");
    // Has to be taken before openStream(), which expects the next message to be its OPEN.
    auto okay = peer.readMessage();
    ASSERT_TRUE(okay && okay->command == A_OKAY);

    auto secondStream = openStream(0x55);
    peer.send(ADBMessage{A_WRTE, 0x55, secondStream->localId, Bytes{1}});
    peer.send(ADBMessage{A_WRTE, 0x55, secondStream->localId, Bytes{2}});
    peer.send(ADBMessage{A_CLSE, 0x55, secondStream->localId, {}});
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(peer.readMessage());  // the two OKAYs
    // Waiting for the closed state first shows that the reads below still hand out what arrived
    // before the CLSE, one payload at a time.
    EXPECT_TRUE(testing::eventually([&] { return isClosedNow(secondStream); }, 5s, "the CLSE to close the stream"));
    auto a = startOn(runtime, secondStream->readChunk());
    EXPECT_EQ(awaitFuture(a), Bytes{1});
    auto b = startOn(runtime, secondStream->readChunk());
    EXPECT_EQ(awaitFuture(b), Bytes{2});
    auto end = startOn(runtime, secondStream->readChunk());
    EXPECT_FALSE(awaitFuture(end).has_value());

    // A write on a closed stream sends its first chunk, then fails.
    Bytes one{1};
    auto writing = startOn(runtime, secondStream->write(one));
    EXPECT_EQ(errorText(writing), "操作失败：流已关闭");
    // close() after the device's CLSE sends nothing.
    auto closing = startOn(runtime, secondStream->close());
    awaitFuture(closing);
    auto sent = peer.readMessage(200ms);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->command, A_WRTE);
    EXPECT_FALSE(peer.readMessage(100ms));
}

TEST_F(StreamTest, CloseTwiceSendsOneClse) {
    connect(0x100000);
    auto stream = openStream();
    auto first = startOn(runtime, stream->close());
    awaitFuture(first);
    auto second = startOn(runtime, stream->close());
    awaitFuture(second);
    auto clse = peer.readMessage();
    ASSERT_TRUE(clse);
    EXPECT_EQ(clse->command, A_CLSE);
    EXPECT_EQ(clse->arg0, stream->localId);
    EXPECT_EQ(clse->arg1, 0x1234u);
    EXPECT_FALSE(peer.readMessage(100ms));
}

TEST_F(StreamTest, TeardownEndsReadersAndFailsWriters) {
    connect(0x100000);
    auto stream = openStream();
    auto reading = startOn(runtime, stream->readChunk());
    Bytes two{1, 2};
    auto writing = startOn(runtime, stream->write(two));
    // Once the WRTE is here, the write is waiting for an OKAY that never comes, so the disconnect
    // finds it halfway.
    ASSERT_TRUE(peer.readMessage());
    testing::disconnectOn(runtime, connection);
    // The reader sees a plain end of data, while the writer gets an error because its bytes were
    // not acknowledged.
    EXPECT_FALSE(awaitFuture(reading).has_value());
    EXPECT_EQ(errorText(writing), "操作失败：流已关闭");
}

}  // namespace
}  // namespace kestro::adb
