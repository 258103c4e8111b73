/*
 * Checks how a connection is set up: which answers each token of the device gets, how long a
 * refusal is waited for, and which data limit and model name the connection ends up with. Most
 * tests connect to the virtual box and then compare the connection's state with the box's own
 * record of events. One test plays the device by hand, message by message, because the connection
 * must ignore some messages and answer others in a fixed order. The last test needs no connection
 * and feeds raw banners to the parser.
 */
#include "adb/banner.h"

#include "../../support/client_fixture.h"
#include "../../support/scripted_peer.h"

namespace kestro::adb {
namespace {
using namespace std::chrono_literals;
using testing::ClientTest;
using testing::errorFrom;
using testing::startOn;

// Results come in the order the box recorded them, so front() is the first attempt and back() the
// latest, across all connections made to that box.
std::vector<std::string> authResults(const tvbox::Box& box) {
    std::vector<std::string> results;
    for (const auto& e : box.events("auth")) results.push_back(e["result"]);
    return results;
}

// The key is handed to the box before connecting, and the whole list is compared, so even one
// extra round of authentication would fail the test.
TEST_F(ClientTest, TrustedKeyNeedsOneSignature) {
    auto box = startBox([](tvbox::BoxConfig& c) { c.model = "Living Room TV"; });
    ASSERT_TRUE(box->trustKey(testing::testKeyManager().publicKeyText()));
    auto connection = connected(*box);
    EXPECT_TRUE(connection->isConnected());
    EXPECT_EQ(connection->deviceModel(), "Living Room TV");
    EXPECT_EQ(authResults(*box), std::vector<std::string>{"trusted"});
}

TEST_F(ClientTest, UnknownKeyIsSentAfterTheSecondTokenAndRemembered) {
    auto box = startBox([](tvbox::BoxConfig& c) {
        c.auth = tvbox::AuthPolicy::prompt;
        c.promptDelaySeconds = 0.2;
        c.model = "";
    });
    auto connection = connected(*box);
    EXPECT_EQ(connection->deviceModel(), "") << "an empty model is kept as the empty text";
    auto results = authResults(*box);
    ASSERT_GE(results.size(), 2u);
    EXPECT_EQ(results.front(), "bad_signature");
    EXPECT_EQ(results.back(), "allowed");
    EXPECT_TRUE(box->isTrusted(testing::testKeyManager().publicKeyText()));

    // The next connection needs no prompt.
    auto again = connected(*box);
    // The record still holds the first connection's results, so only its last entry speaks for
    // this connection.
    EXPECT_EQ(authResults(*box).back(), "trusted");
}

TEST_F(ClientTest, RefusedKeyEndsInAuthTimeoutWithoutNotification) {
    auto box = startBox([](tvbox::BoxConfig& c) { c.auth = tvbox::AuthPolicy::deny; });
    auto connection = makeConnection(*box);
    // Atomic, so the count stays valid even when the callback runs on another thread than the
    // test.
    std::atomic<int> notes{0};
    auto subscription = platform::NotificationCenter::defaultCenter().subscribe(
        ADBConnection::didDisconnectNotification, [&](const platform::Notification& n) {
            // The notification center is shared by the whole process, so only notes about this
            // very connection count.
            if (n.object == connection.get()) ++notes;
        });
    // The subscription is already in place here, so a note sent at any moment of the attempt would
    // be counted.
    auto done = startOn(runtime, connection->connect(0.5));
    EXPECT_EQ(errorFrom(done).errorDescription(), "等待授权超时：请在电视上允许 USB 调试授权，然后重试");
    EXPECT_FALSE(connection->isConnected());
    EXPECT_EQ(notes, 0);
}

// None of the three sizes exceeds our 0x100000 (1048576), so the agreed limit equals the box's
// each time: 4096 gives min(4096, 1048576) = 4096. What we announce stays the same whatever the
// box takes.
TEST_F(ClientTest, PeerMaxDataFollowsTheBox) {
    for (uint32_t boxMax : {1048576u, 65536u, 4096u}) {
        auto box = startBox([boxMax](tvbox::BoxConfig& c) { c.maxPayload = boxMax; });
        auto connection = connected(*box);
        // The box answers with the smaller of both maxima, as adbd does.
        EXPECT_EQ(connection->peerMaxData(), std::min<uint32_t>(boxMax, 0x100000));
        EXPECT_EQ(box->events("cnxn").back()["maxdata"], 0x100000) << "we announce 1 MiB";
    }
}

// Token sequences and stray messages need exact bytes, so a scripted device plays them.
TEST_F(ClientTest, LaterTokensGetFreshSignaturesAndStrayMessagesAreDropped) {
    testing::ScriptedPeer peer;
    auto connection = adb::ADBConnection::create(runtime.executor(), peer.host(), clientKeyFrom(testing::testKeyManager()));
    // Connecting runs in the background because this thread has to play the device; waiting for it
    // here would block both sides.
    auto done = startOn(runtime, connection->connect(10));
    peer.accept();
    auto cnxn = peer.readMessage();
    ASSERT_TRUE(cnxn);
    EXPECT_EQ(cnxn->encoded(), (ADBMessage{A_CNXN, 0x01000000, 0x100000, adbCString("host::")}.encoded()));

    std::vector<uint32_t> answers;
    for (int token = 0; token < 4; ++token) {
        // Noise before each token: nothing of it may be answered.
        peer.send(ADBMessage{A_OKAY, 1, 1, {}});
        peer.send(ADBMessage{A_WRTE, 1, 1, Bytes{1}});
        // The right command with the wrong kind: it is as long as a token, so only arg0 tells that
        // it must not be signed.
        peer.send(ADBMessage{A_AUTH, kAuthSignature, 0, Bytes(20, 9)});
        peer.send(ADBMessage{A_AUTH, kAuthToken, 0, Bytes(20, static_cast<uint8_t>(token))});
        // An answer to any of the noise would be read here in place of the token's answer and
        // upset the checks below.
        auto answer = peer.readMessage();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->command, A_AUTH);
        answers.push_back(answer->arg0);
        if (answer->arg0 == kAuthPublicKey) {
            // The size includes the closing zero byte checked next, so the text itself has 711
            // characters, the last 11 of them the name.
            EXPECT_EQ(answer->data.size(), 712u);
            EXPECT_EQ(answer->data.back(), 0);
            std::string text(answer->data.begin(), answer->data.end() - 1);
            EXPECT_TRUE(text.ends_with(" kestro@ios"));
        } else {
            EXPECT_EQ(answer->data.size(), 256u);
        }
    }
    // The public key is offered once, for the second token; later tokens get signatures again, so
    // a device that keeps asking is not sent the key each time.
    EXPECT_EQ(answers, (std::vector<uint32_t>{kAuthSignature, kAuthPublicKey, kAuthSignature, kAuthSignature}));
    peer.send(ADBMessage{A_CNXN, 0x01000001, 0, adbCString("device::ro.product.model=X")});
    testing::awaitFuture(done);
    EXPECT_EQ(connection->peerMaxData(), 65536u) << "a CNXN with maxdata 0 leaves the default";
    testing::disconnectOn(runtime, connection);
}

TEST(BannerTest, ModelProperty) {
    struct Case {
        std::string banner;
        // No value means the banner has no such property, while an empty text means the property
        // is there without a value. One byte that is not UTF-8 voids the whole banner, even if the
        // model's own part is readable.
        std::optional<std::string> model;
    } cases[] = {
        {"device::ro.product.name=x;ro.product.model=Mi Box S 4K;ro.product.device=y;features=", "Mi Box S 4K"},
        {"device::ro.product.model=X;", std::nullopt},  // only at the start of a part
        {"device::;ro.product.model=;", ""},
        {"device::;ro.product.model=first;ro.product.model=second", "first"},
        {"device::ro.product.name=x;features=shell_v2", std::nullopt},
        {";;ro.product.model= spaced ;", " spaced "},
        {"\xff;ro.product.model=x", std::nullopt},  // not UTF-8
        {"device::;ro.product.model=客厅", "客厅"},
    };
    for (const auto& c : cases) {
        auto bytes = std::span(reinterpret_cast<const uint8_t*>(c.banner.data()), c.banner.size());
        EXPECT_EQ(bannerModel(bytes), c.model) << c.banner;
    }
}

}  // namespace
}  // namespace kestro::adb
