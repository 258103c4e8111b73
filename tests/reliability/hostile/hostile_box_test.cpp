// Hostile boxes during and after the handshake: each script ends in its defined error or a clean
// result.

#include "hostile_fixture.h"

namespace kestro::adb::hostile {
namespace {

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
    EXPECT_TRUE(testing::eventually([&] { return !connection->isConnected(); }, 5s, "the teardown"));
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
    if (testing::kFiguresMeaningful) {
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

// A banner of 64 KiB whose model is markup with right-to-left marks: the client keeps its first
// 128 characters as the plain text they are; how to show them is the screens' business.
TEST_F(HostileBoxTest, HugeBannerWithMarkupIsKeptAsPlainText) {
    std::string model;
    const std::string piece = "<b>客厅</b>\u202E<img src=x onerror=alert(1)>\u200F&lt\u2066";
    while (model.size() + piece.size() < 65536 - 64) model += piece;
    std::string banner = "device::ro.product.name=x;ro.product.model=" + model + ";ro.product.device=y;features=";
    ASSERT_GE(banner.size(), 65000u);
    connect(textBytes(banner));
    EXPECT_EQ(connection->deviceModel(), platform::firstCharacters(model, 128));
    EXPECT_EQ(connection->deviceModel()->substr(0, piece.size()), piece);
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

}  // namespace
}  // namespace kestro::adb::hostile
