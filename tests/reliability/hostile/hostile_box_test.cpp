// The client against a hostile box: a scripted peer on 127.0.0.1 that sends what no honest adbd
// would. Every script must end in a defined error or a clean result, with the client's memory
// bounded, never in a crash or a hang.

#include "adb/services/install.h"
#include "adb/services/push.h"
#include "adb/services/shell.h"
#include "adb/connection.h"
#include "adb/services/collected_data.h"
#include "adb/services/sync.h"
#include "adb/stream.h"
#include "keys/key_manager.h"
#include "platform/durations.h"
#include "platform/notification_center.h"

#include "../../support/client_fixture.h"
#include "../../support/scripted_peer.h"
#include "../../support/test_runtime.h"
#include "../process_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace kestro::adb {
namespace {
using namespace std::chrono_literals;
using testing::awaitFuture;
using testing::ScriptedPeer;
using testing::startOn;

constexpr uint32_t kBoxMaxData = 0x100000;

Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// What an operation of the client ended with: a value, or the user-facing text of its error.
template <class T>
std::string outcomeText(std::future<T>& future, std::chrono::seconds limit) {
    try {
        awaitFuture(future, limit);
        return "ok";
    } catch (const ADBError& e) {
        return e.errorDescription();
    } catch (const keys::ADBKeyError& e) {
        return e.errorDescription();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// Repeats one step of the box's script on a thread of its own (sending a flood, a trickle, or
// reading what the client sends) until stopped or until the client goes away, so the test thread
// stays free to act as the rest of the box and to watch the client.
class PeerSender {
public:
    using Step = std::function<bool(ScriptedPeer&)>;  // false: stop
    PeerSender(ScriptedPeer& peer, Step step)
        : thread_([this, &peer, step = std::move(step)] {
              try {
                  while (!stop_ && step(peer)) {
                  }
              } catch (const std::exception&) {
                  // The client closed the connection: the script is over.
              }
          }) {}
    ~PeerSender() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

class HostileBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Durations shortened;
        shortened.openStream = 1;
        platform::setDurationsForTesting(shortened);
        subscription = platform::NotificationCenter::defaultCenter().subscribe(
            ADBConnection::didDisconnectNotification, [this](const platform::Notification& n) {
                if (n.object == watched.load()) notifications++;
            });
    }
    void TearDown() override {
        if (connection) testing::disconnectOn(runtime, connection);
        platform::setDurationsForTesting({});
    }

    std::shared_ptr<ADBConnection> makeConnection(const std::string& host) {
        auto made = ADBConnection::create(runtime.executor(), host, clientKeyFrom(testing::testKeyManager()));
        watched = made.get();
        return made;
    }

    // Starts the client's connect and reads its CNXN at the box's end.
    std::future<void> beginConnect(double handshakeTimeout = 5) {
        connection = makeConnection(peer.host());
        auto connecting = startOn(runtime, connection->connect(handshakeTimeout));
        peer.accept();
        auto hello = peer.readMessage();
        EXPECT_TRUE(hello && hello->command == A_CNXN) << "the client opens with CNXN";
        return connecting;
    }

    void connect(Bytes banner = textBytes("device::ro.product.name=evil;ro.product.model=Hostile;features=")) {
        auto connecting = beginConnect();
        peer.send(ADBMessage{A_CNXN, 0x01000001, kBoxMaxData, std::move(banner)});
        awaitFuture(connecting);
    }

    // Opens a stream and accepts it from the box's id `remote`.
    std::shared_ptr<ADBStream> openStream(const std::string& service, uint32_t remote) {
        auto opening = startOn(runtime, connection->open(service));
        auto open = peer.readMessage();
        EXPECT_TRUE(open && open->command == A_OPEN);
        if (open) peer.send(ADBMessage{A_OKAY, remote, open->arg0, {}});
        return awaitFuture(opening);
    }

    // The messages the client sends within `quiet` of silence.
    std::vector<ADBMessage> drain(std::chrono::milliseconds quiet = 200ms) {
        std::vector<ADBMessage> messages;
        while (auto message = peer.readMessage(quiet)) messages.push_back(std::move(*message));
        return messages;
    }

    platform::Runtime runtime;
    ScriptedPeer peer;
    std::shared_ptr<ADBConnection> connection;
    // Disconnect notifications posted for the connection made last (posted on the network thread).
    std::atomic<int> notifications = 0;
    std::atomic<const void*> watched = nullptr;
    platform::NotificationCenter::Subscription subscription;
};

asio::awaitable<std::string> shellOn(std::shared_ptr<ADBConnection> c, std::string command, double timeout) {
    co_return co_await adb::shell(c, std::move(command), timeout);
}

// ---- the handshake ------------------------------------------------------------------------------

TEST_F(HostileBoxTest, EveryHostileHandshakeEndsInItsDefinedError) {
    struct Case {
        const char* name;
        std::function<void(ScriptedPeer&)> script;
        std::string error;  // the user-facing text, or its beginning when it ends in "…"
        bool boxCloses = false;
    };
    const Bytes junk = textBytes("HTTP/1.1 400 Bad Request\r\nServer: not-adb\r\nContent-Length: 0\r\n\r\n");
    Case cases[] = {
        {"junk before CNXN", [&](ScriptedPeer& p) { p.send(junk); }, "操作失败：消息校验失败"},
        {"end of stream right after the client's CNXN", [](ScriptedPeer& p) { p.closeClient(); }, "连接失败：连接已关闭",
         true},
        {"empty AUTH token", [](ScriptedPeer& p) { p.send(ADBMessage{A_AUTH, kAuthToken, 0, {}}); }, "签名失败（…"},
        {"19-byte AUTH token", [](ScriptedPeer& p) { p.send(ADBMessage{A_AUTH, kAuthToken, 0, Bytes(19, 7)}); },
         "签名失败（…"},
        {"21-byte AUTH token", [](ScriptedPeer& p) { p.send(ADBMessage{A_AUTH, kAuthToken, 0, Bytes(21, 7)}); },
         "签名失败（…"},
        {"4,096-byte AUTH token", [](ScriptedPeer& p) { p.send(ADBMessage{A_AUTH, kAuthToken, 0, Bytes(4096, 7)}); },
         "签名失败（…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer box;
        connection = makeConnection(box.host());
        auto connecting = startOn(runtime, connection->connect(5));
        box.accept();
        ASSERT_TRUE(box.readMessage());
        c.script(box);
        std::string got = outcomeText(connecting, 10s);
        if (c.error.ends_with("…")) {
            EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 3))) << got;
        } else {
            EXPECT_EQ(got, c.error);
        }
        EXPECT_FALSE(connection->isConnected());
        if (!c.boxCloses) {
            EXPECT_TRUE(box.clientClosed(5s)) << "the client closes its socket";
        }
        testing::disconnectOn(runtime, connection);
        EXPECT_EQ(notifications, 0) << "no handshake completed, so nothing is announced";
        connection.reset();
    }
}

// A token of the right size is signed; the sizes above differ from it in nothing else.
TEST_F(HostileBoxTest, ATwentyByteTokenIsSignedAndTheRestDroppedUntilCnxn) {
    auto connecting = beginConnect();
    // An unknown command with a valid header, an OPEN and a WRTE before the CNXN are dropped.
    peer.send(ADBMessage{0x4B4E554A /* "JUNK" */, 1, 2, textBytes("noise")});
    peer.send(ADBMessage{A_OPEN, 5, 0, adbCString("shell:reboot")});
    peer.send(ADBMessage{A_WRTE, 5, 1, textBytes("early")});
    peer.send(ADBMessage{A_AUTH, kAuthToken, 0, Bytes(20, 7)});
    auto signature = peer.readMessage();
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->command, A_AUTH);
    EXPECT_EQ(signature->arg0, kAuthSignature);
    EXPECT_EQ(signature->data.size(), 256u);
    peer.send(ADBMessage{A_CNXN, 0x01000001, kBoxMaxData, textBytes("device::ro.product.name=m;ro.product.model=M;")});
    awaitFuture(connecting);
    EXPECT_TRUE(connection->isConnected());
    EXPECT_EQ(connection->deviceModel(), "M");
    EXPECT_TRUE(drain().empty()) << "nothing answers the dropped messages";
}

TEST_F(HostileBoxTest, EndOfStreamRightAfterTheBoxCnxnTearsDownOnce) {
    connect();
    peer.closeClient();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (connection->isConnected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(connection->isConnected()) << "waited 5 s for the teardown";
    auto opening = startOn(runtime, connection->open("shell:echo"));
    EXPECT_EQ(outcomeText(opening, 5s), "未连接到设备");
    testing::disconnectOn(runtime, connection);
    EXPECT_EQ(notifications, 1);
}

// A header announcing the largest payload the client accepts, followed by one byte a second:
// during the handshake its deadline ends the wait.
TEST_F(HostileBoxTest, TrickledHugeMessageDuringTheHandshakeEndsAtTheHandshakeDeadline) {
    auto connecting = beginConnect(2);
    Bytes header(24);
    auto put = [&](size_t at, uint32_t v) {
        for (int b = 0; b < 4; ++b) header[at + b] = static_cast<uint8_t>(v >> (8 * b));
    };
    put(0, A_CNXN), put(4, 0x01000001), put(8, kBoxMaxData), put(12, kMaxReceivedPayload), put(16, 0);
    put(20, A_CNXN ^ 0xFFFFFFFF);
    peer.send(header);
    PeerSender trickle(peer, [](ScriptedPeer& p) {
        p.send(Bytes{'x'});
        std::this_thread::sleep_for(1s);
        return true;
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcomeText(connecting, 10s), "等待授权超时：请在电视上允许 USB 调试授权，然后重试");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_TRUE(peer.clientClosed(5s));
}


// ---- after the handshake -------------------------------------------------------------------------

// The same trickle once the connection is up. An OPEN's answer would queue behind the endless
// message, so the open ends at its own deadline; the connection itself is torn down once the
// message has taken longer than a whole message may, and memory holds only what arrived.
TEST_F(HostileBoxTest, TrickledHugeMessageAfterTheHandshakeEndsTheConnectionAtTheMessageDeadline) {
    platform::Durations shortened;
    shortened.openStream = 1;
    shortened.messageRest = 3;
    platform::setDurationsForTesting(shortened);
    connect();
    size_t before = testing::residentBytes();
    testing::resetPeakResident();
    auto header = ADBMessage{A_WRTE, 0x99, 1, {}}.encoded();
    header[12] = 0, header[13] = 0, header[14] = 0x10, header[15] = 0;  // 1,048,576 bytes to come
    auto started = std::chrono::steady_clock::now();
    peer.send(header);
    PeerSender trickle(peer, [](ScriptedPeer& p) {
        p.send(Bytes{'x'});
        std::this_thread::sleep_for(1s);
        return true;
    });
    auto opening = startOn(runtime, connection->open("shell:input keyevent 3"));
    EXPECT_EQ(outcomeText(opening, 10s), "操作超时");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2.5s) << "the open's own (shortened) deadline";
    EXPECT_TRUE(connection->isConnected()) << "a slow message is not yet a dead one";

    EXPECT_TRUE(peer.clientClosed(10s)) << "the client gives up on the message and closes";
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took.count(), 2.9);
    EXPECT_FALSE(connection->isConnected());
    EXPECT_EQ(notifications, 1);
    if (testing::kMemoryFiguresMeaningful) {
        EXPECT_LT(testing::peakResidentBytes(), before + (8u << 20)) << "nothing is set aside for the announced megabyte";
    }
    auto reopening = startOn(runtime, connection->open("shell:echo"));
    EXPECT_EQ(outcomeText(reopening, 5s), "未连接到设备");
}

// Quiet between messages is no fault: only a message that has begun is held to a deadline.
TEST_F(HostileBoxTest, AQuietBoxKeepsItsConnection) {
    platform::Durations shortened;
    shortened.messageRest = 0.5;
    platform::setDurationsForTesting(shortened);
    connect();
    auto stream = openStream("shell:cat", 0x77);
    std::this_thread::sleep_for(1500ms);
    // A message split in two with a pause shorter than the deadline is fine too.
    auto message = ADBMessage{A_WRTE, 0x77, stream->localId, textBytes("late but whole")}.encoded();
    peer.send(Bytes(message.begin(), message.begin() + 30));
    std::this_thread::sleep_for(200ms);
    peer.send(Bytes(message.begin() + 30, message.end()));
    auto chunk = testing::runOn(runtime, stream->readChunk(), 5s);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(*chunk, textBytes("late but whole"));
    EXPECT_TRUE(connection->isConnected());
    EXPECT_EQ(notifications, 0);
}

TEST_F(HostileBoxTest, MessagesForUnknownIdsAndOpensFromTheBoxAreIgnored) {
    connect();
    auto stream = openStream("shell:cat", 0x77);
    ASSERT_EQ(stream->localId, 1u);
    for (uint32_t id : {0u, 2u, 0xFFFFFFFFu}) peer.send(ADBMessage{A_WRTE, 0x55, id, textBytes("lost")});
    for (uint32_t id : {0u, 3u, 0xFFFFFFFFu}) peer.send(ADBMessage{A_OKAY, 0x55, id, {}});
    peer.send(ADBMessage{A_OPEN, 0x66, 0, adbCString("shell:reboot")});
    peer.send(ADBMessage{A_OPEN, 0x67, 1, adbCString("sync:")});

    // Every WRTE gets its OKAY (ids swapped); nothing answers the OKAYs or the OPENs, which an
    // accepted stream (OKAY) or a refusal (CLSE) would.
    std::vector<ADBMessage> expected;
    for (uint32_t id : {0u, 2u, 0xFFFFFFFFu}) expected.push_back(ADBMessage{A_OKAY, id, 0x55, {}});
    EXPECT_EQ(drain(), expected);

    // The one real stream still gets its own data, and nothing of the rest.
    peer.send(ADBMessage{A_WRTE, 0x77, 1, textBytes("mine")});
    auto chunk = testing::runOn(runtime, stream->readChunk(), 5s);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(*chunk, textBytes("mine"));
    EXPECT_EQ(drain(), std::vector<ADBMessage>{(ADBMessage{A_OKAY, 1, 0x77, {}})});
    EXPECT_TRUE(connection->isConnected());
}

TEST_F(HostileBoxTest, ASecondClseIsIgnored) {
    connect();
    // An open stream: buffered data is still read after the first CLSE; the second changes nothing.
    auto stream = openStream("shell:echo", 0x77);
    peer.send(ADBMessage{A_WRTE, 0x77, stream->localId, textBytes("last words")});
    peer.send(ADBMessage{A_CLSE, 0x77, stream->localId, {}});
    peer.send(ADBMessage{A_CLSE, 0x77, stream->localId, {}});
    auto first = testing::runOn(runtime, stream->readChunk(), 5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, textBytes("last words"));
    EXPECT_FALSE(testing::runOn(runtime, stream->readChunk(), 5s)) << "then the end of the stream";
    testing::runOn(runtime, stream->close(), 5s);
    EXPECT_EQ(drain(), std::vector<ADBMessage>{(ADBMessage{A_OKAY, stream->localId, 0x77, {}})})
        << "only the WRTE is answered; a closed stream sends no CLSE";

    // A refused open: the second CLSE finds nothing to refuse.
    auto opening = startOn(runtime, connection->open("sync:"));
    auto open = peer.readMessage();
    ASSERT_TRUE(open && open->command == A_OPEN);
    peer.send(ADBMessage{A_CLSE, 0, open->arg0, {}});
    peer.send(ADBMessage{A_CLSE, 0, open->arg0, {}});
    EXPECT_EQ(outcomeText(opening, 5s), "操作失败：设备拒绝打开通道");
    EXPECT_TRUE(drain().empty());
    auto next = openStream("shell:true", 0x78);
    EXPECT_EQ(next->localId, open->arg0 + 1) << "the connection goes on";
}

// A sync reply whose header announces one byte more than 1 MiB, with every byte of it sent
// anyway: the push fails without reading it, and the rest of it does no harm.
TEST_F(HostileBoxTest, OversizedSyncReplyFailsThePushAndTheConnectionGoesOn) {
    connect();
    auto file = std::filesystem::temp_directory_path() / ("kestro-hostile-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << "0123456789";
    auto pushing = startOn(runtime, adb::push(connection, file.string(), "/data/local/tmp/x"));
    auto open = peer.readMessage();
    ASSERT_TRUE(open && open->command == A_OPEN);
    const uint32_t local = open->arg0;
    peer.send(ADBMessage{A_OKAY, 9, local, {}});
    auto request = peer.readMessage();
    ASSERT_TRUE(request && request->command == A_WRTE) << "SEND, DATA and DONE in one WRTE";
    peer.send(ADBMessage{A_OKAY, 9, local, {}});

    const uint32_t length = 1048577;
    peer.send(ADBMessage{A_WRTE, 9, local, Bytes{'F', 'A', 'I', 'L', 0x01, 0x00, 0x10, 0x00}});
    size_t pieces = 0;
    for (uint32_t at = 0; at < length; at += 65536, ++pieces) {
        peer.send(ADBMessage{A_WRTE, 9, local, Bytes(std::min<uint32_t>(65536, length - at), 'e')});
    }
    EXPECT_EQ(outcomeText(pushing, 10s), "操作失败：回包过大");
    std::filesystem::remove(file);

    size_t okays = 0, closes = 0;
    for (const auto& m : drain()) {
        okays += m.command == A_OKAY && m.arg0 == local && m.arg1 == 9;
        closes += m.command == A_CLSE && m.arg0 == local;
    }
    EXPECT_EQ(okays, pieces + 1) << "every WRTE is answered, also those after the stream closed";
    EXPECT_EQ(closes, 1u);

    auto shell = startOn(runtime, shellOn(connection, "echo ok", 5));
    auto next = peer.readMessage();
    ASSERT_TRUE(next && next->command == A_OPEN);
    peer.send(ADBMessage{A_OKAY, 0x31, next->arg0, {}});
    peer.send(ADBMessage{A_WRTE, 0x31, next->arg0, textBytes("ok\n")});
    peer.send(ADBMessage{A_CLSE, 0x31, next->arg0, {}});
    EXPECT_EQ(awaitFuture(shell, 5s), "ok\n");
}

// A banner of 64 KiB whose model is markup with right-to-left marks: the client keeps it as
// the plain text it is, byte for byte; shortening it for a list is the screens' business.
TEST_F(HostileBoxTest, HugeBannerWithMarkupIsKeptAsPlainText) {
    std::string model;
    const std::string piece = "<b>客厅</b>\u202E<img src=x onerror=alert(1)>\u200F&lt\u2066";
    while (model.size() + piece.size() < 65536 - 64) model += piece;
    std::string banner = "device::ro.product.name=x;ro.product.model=" + model + ";ro.product.device=y;features=";
    ASSERT_GE(banner.size(), 65000u);
    connect(textBytes(banner));
    EXPECT_EQ(connection->deviceModel(), model);
}

// A box that takes the first piece of a push and then goes silent, still holding the connection
// open. TCP alone would wait a quarter of an hour; the push ends at its acknowledgement deadline
// and takes the useless connection down with it.
TEST_F(HostileBoxTest, APushThatStopsBeingAcknowledgedTimesOutAndEndsTheConnection) {
    platform::Durations shortened;
    shortened.pushAcknowledgement = 1;
    platform::setDurationsForTesting(shortened);
    connect();
    auto file = std::filesystem::temp_directory_path() / ("kestro-silent-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << std::string(3 << 20, 'p');  // three full WRTEs
    std::atomic<int> progressReports = 0;
    auto pushing = startOn(runtime, adb::push(connection, file.string(), "/data/local/tmp/x", [&](double) { ++progressReports; }));
    auto open = peer.readMessage();
    ASSERT_TRUE(open && open->command == A_OPEN);
    const uint32_t local = open->arg0;
    peer.send(ADBMessage{A_OKAY, 9, local, {}});
    auto first = peer.readMessage();
    ASSERT_TRUE(first && first->command == A_WRTE);
    peer.send(ADBMessage{A_OKAY, 9, local, {}});
    auto second = peer.readMessage();
    ASSERT_TRUE(second && second->command == A_WRTE) << "the next piece follows the OKAY";
    auto silentSince = std::chrono::steady_clock::now();

    EXPECT_EQ(outcomeText(pushing, 10s), "操作超时");
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - silentSince;
    EXPECT_GE(took.count(), 0.9);
    EXPECT_LT(took.count(), 5);
    std::filesystem::remove(file);
    // The one acknowledged WRTE (1 MiB) held SEND and fifteen whole 64 KiB DATA pieces.
    EXPECT_EQ(progressReports, 15) << "progress counts only the pieces the box acknowledged";
    EXPECT_TRUE(peer.clientClosed(5s));
    EXPECT_FALSE(connection->isConnected());
    EXPECT_EQ(notifications, 1);
}

// ---- floods --------------------------------------------------------------------------------------

// A box that sends WRTEs to a running shell as fast as the client takes them, never waiting for
// an OKAY. However long the shell's deadline, the command ends once its output is full; and once
// the stream is closed the rest of the flood costs nothing.
TEST_F(HostileBoxTest, WrteFloodToAShellReaderEndsWhenItsOutputIsFull) {
    connect();
    const double deadline = 600;
    auto shell = startOn(runtime, shellOn(connection, "cat /dev/zero", deadline));
    auto open = peer.readMessage();
    ASSERT_TRUE(open && open->command == A_OPEN);
    const uint32_t local = open->arg0;
    peer.send(ADBMessage{A_OKAY, 0x99, local, {}});

    const Bytes flood = ADBMessage{A_WRTE, 0x99, local, Bytes(1 << 20, 'z')}.encoded();
    std::atomic<uint64_t> sent = 0;
    const size_t before = testing::residentBytes();
    testing::resetPeakResident();
    PeerSender sender(peer, [&](ScriptedPeer& p) {
        p.send(flood);
        sent += flood.size();
        return true;
    });
    // The box reads (and drops) the client's OKAYs, so only the flood itself is at work.
    PeerSender reader(peer, [](ScriptedPeer& p) { return p.read(24, 2s).has_value(); });
    auto started = std::chrono::steady_clock::now();
    std::string output = awaitFuture(shell, 60s);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    const size_t peak = testing::peakResidentBytes();
    const uint64_t sentByThen = sent;

    EXPECT_EQ(output.size(), CollectedData::capacity);
    EXPECT_LT(took.count(), 60);
    EXPECT_EQ(output.find_first_not_of('z'), std::string::npos) << "only the flood's bytes, in order";
    if (testing::kMemoryFiguresMeaningful) {
        EXPECT_LT(peak - before, 3 * output.size() + (64u << 20)) << "memory follows what was collected, nothing else";
    }

    // The stream is closed now: the flood goes on, is answered and dropped.
    const size_t afterwards = testing::residentBytes();
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(sent, sentByThen) << "the client still reads (and answers) the flood";
    if (testing::kMemoryFiguresMeaningful) {
        EXPECT_LT(testing::residentBytes(), afterwards + (32u << 20)) << "what comes for a closed stream is not kept";
    }

    std::printf("WRTE flood on a shell with a %.0f s deadline: returned after %.2f s with %.0f MiB collected "
                "(%.0f MiB sent); resident %.0f MiB before, peak %.0f MiB\n",
                deadline, took.count(), testing::mebibytes(output.size()), testing::mebibytes(sentByThen),
                testing::mebibytes(before), testing::mebibytes(peak));
    RecordProperty("collected_mib", static_cast<int>(testing::mebibytes(output.size())));
    RecordProperty("peak_growth_mib", static_cast<int>(testing::mebibytes(peak - before)));
    testing::disconnectOn(runtime, connection);
}

// A box that floods the connection with empty WRTEs for streams that do not exist and never
// reads: each costs the client an OKAY it cannot send. Reading pauses while those pile up, so
// TCP holds the box back and the client's memory stays flat.
TEST_F(HostileBoxTest, EmptyWrteFloodFromABoxThatNeverReadsIsHeldBackByTcp) {
    connect();
    Bytes burst;
    for (int i = 0; i < 4096; ++i) {
        auto one = ADBMessage{A_WRTE, 0x99, 0x5000 + static_cast<uint32_t>(i % 7), {}}.encoded();
        burst.insert(burst.end(), one.begin(), one.end());
    }
    std::atomic<uint64_t> sent = 0;
    const size_t before = testing::residentBytes();
    testing::resetPeakResident();
    PeerSender sender(peer, [&](ScriptedPeer& p) {
        p.send(burst);
        sent += burst.size();
        return true;
    });
    // Held back: what the box has sent stops growing (for a whole second).
    auto deadline = std::chrono::steady_clock::now() + 30s;
    uint64_t seen = 0;
    do {
        seen = sent;
        std::this_thread::sleep_for(1s);
    } while (sent != seen && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(sent, seen) << "waited 30 s for the box to be held back";
    const size_t peak = testing::peakResidentBytes();
    if (testing::kMemoryFiguresMeaningful) {
        EXPECT_LT(peak - before, 32u << 20);
    }
    EXPECT_TRUE(connection->isConnected());
    std::printf("empty-WRTE flood from a box that never reads: %.1f MiB (%.0f WRTEs) taken before the box was held "
                "back; resident %.0f MiB before, peak %.0f MiB\n",
                testing::mebibytes(sent), static_cast<double>(sent) / 24, testing::mebibytes(before),
                testing::mebibytes(peak));
    RecordProperty("peak_growth_mib", static_cast<int>(testing::mebibytes(peak - before)));
    // Closing the connection ends the box's blocked send too.
    testing::disconnectOn(runtime, connection);
    sender.stop();
    EXPECT_EQ(notifications, 1);
}

}  // namespace
}  // namespace kestro::adb
