// Key presses, text and reboot against the virtual box: presses keep their order however fast they
// come and however slowly the box starts its input tool, and nothing the box refused is reported as
// done.

#include "adb/services/actions.h"
#include "adb/services/key_sender.h"
#include "adb/services/shell.h"

#include "../../support/client_fixture.h"

#include <random>

namespace kestro::adb {
namespace {
using namespace std::chrono_literals;
using testing::ClientTest;
using testing::errorFrom;
using testing::startOn;

// The key codes the box has recorded, in order.
std::vector<int> keysOn(const tvbox::Box& box) {
    std::vector<int> codes;
    for (const auto& e : box.events("key")) codes.push_back(e["code"].get<int>());
    return codes;
}

bool waitForKeys(const tvbox::Box& box, size_t count, std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (box.events("key").size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

asio::awaitable<std::shared_ptr<KeySender>> senderFor(std::shared_ptr<ADBConnection> connection) {
    co_return KeySender::create(std::move(connection));
}

class ActionsTest : public ClientTest {};

// A hundred presses at random moments while every input run takes its time (with jitter) on the
// box: the box records each press once, in the order it was made.
TEST_F(ActionsTest, PressesArriveInOrderExactlyOnceUnderLoad) {
    auto box = startBox([](tvbox::BoxConfig& c) {
        c.inputDelaySeconds = 0.2;
        c.inputJitterSeconds = 0.15;
    });
    auto connection = connected(*box);
    auto sender = run(senderFor(connection));
    std::mt19937 random(7);
    std::vector<int> pressed;
    for (int i = 0; i < 100; ++i) {
        int code = 7 + static_cast<int>(random() % 10);  // KEYCODE_0 … KEYCODE_9
        pressed.push_back(code);
        sender->press(code);
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
    }
    ASSERT_TRUE(waitForKeys(*box, pressed.size()));
    std::this_thread::sleep_for(300ms);  // anything doubled would show up by now
    EXPECT_EQ(keysOn(*box), pressed);
    EXPECT_EQ(sender->waiting(), 0u);
}

TEST_F(ActionsTest, ALongPressArrivesAsOneLongPress) {
    auto box = startBox();
    auto connection = connected(*box);
    auto sender = run(senderFor(connection));
    sender->press(20);
    sender->press(23, KeyPress::longPress);
    sender->press(20);
    ASSERT_TRUE(waitForKeys(*box, 3));
    auto keys = box->events("key");
    EXPECT_EQ(keysOn(*box), (std::vector<int>{20, 23, 20}));
    EXPECT_FALSE(keys[0].contains("longpress"));
    EXPECT_EQ(keys[1]["longpress"], true);
    EXPECT_FALSE(keys[2].contains("longpress"));
}

asio::awaitable<void> sendKey(std::shared_ptr<KeySender> sender, int code) { co_await sender->send(code); }

// A press made while the connection is down fails on its own; presses on the next connection go
// through.
TEST_F(ActionsTest, APressOnADroppedConnectionFailsAloneAndLaterOnesGoThrough) {
    auto box = startBox();
    auto first = connected(*box);
    auto sender = run(senderFor(first));
    testing::disconnectOn(runtime, first);
    auto failed = startOn(runtime, sendKey(sender, 3));
    EXPECT_EQ(errorFrom(failed).kind(), ADBError::Kind::notConnected);
    auto second = connected(*box);
    auto again = run(senderFor(second));
    run(sendKey(again, 4));
    EXPECT_EQ(keysOn(*box), std::vector<int>{4});
}

TEST_F(ActionsTest, KeysTheBoxRejectsFail) {
    auto box = startBox();
    auto connection = connected(*box);
    auto sender = run(senderFor(connection));
    auto rejected = startOn(runtime, sendKey(sender, -5));
    EXPECT_EQ(errorFrom(rejected).errorDescription(), "Error: Unknown key code: -5");
    EXPECT_TRUE(keysOn(*box).empty());
}

// Text the box refuses, or a connection that drops while the box types, is never reported as sent.
TEST_F(ActionsTest, TextAndRebootSucceedOnlyWhenTheBoxDidThem) {
    auto box = startBox();
    auto connection = connected(*box);
    run(sendText(connection, "100% it's"));
    EXPECT_EQ(box->events("text").back()["text"], "100% it's");

    auto chinese = startOn(runtime, sendText(connection, "你好"));
    EXPECT_THROW(testing::awaitFuture(chinese), HelperMissingError) << "no helper on this box";
    EXPECT_EQ(box->events("text").size(), 1u);

    auto locked = startBox([](tvbox::BoxConfig& c) { c.faults.refuseReboot = true; });
    auto refusing = connected(*locked);
    auto rebooting = startOn(runtime, reboot(refusing));
    EXPECT_EQ(errorFrom(rebooting).errorDescription(), "reboot: Operation not permitted");
    EXPECT_TRUE(locked->events("reboot").empty());
    run(reboot(connection));
    EXPECT_TRUE(box->waitForEvent("reboot", 5s));
}

// A text longer than one request a small box takes is typed by several runs, and arrives whole.
TEST_F(ActionsTest, LongTextReachesABoxThatTakes4KiBIntact) {
    auto box = startBox([](tvbox::BoxConfig& c) { c.maxPayload = 4096; });
    auto connection = connected(*box);
    ASSERT_EQ(connection->peerMaxData(), 4096u);
    std::string text;
    const std::string pattern = "Hello, it's 100%s done; ";
    while (text.size() < 4070) text += pattern;
    text.resize(4070);

    run(sendText(connection, text));

    std::string typed;
    for (const auto& e : box->events("text")) typed += e["text"].get<std::string>();
    EXPECT_EQ(typed, text);
    EXPECT_TRUE(box->events("protocol_error").empty()) << box->events("protocol_error").front().dump();
    EXPECT_TRUE(connection->isConnected());
    EXPECT_GT(box->events("shell").size(), 1u) << "typed in several runs";
}

TEST_F(ActionsTest, AConnectionThatDropsWhileTheBoxTypesIsAFailure) {
    auto box = startBox([](tvbox::BoxConfig& c) { c.inputDelaySeconds = 1; });
    auto connection = connected(*box);
    auto typing = startOn(runtime, sendText(connection, "hello"));
    ASSERT_TRUE(box->waitForEvent("shell", 5s, [](const nlohmann::json& event) {
        return event.value("command", "").find("input text") != std::string::npos;
    })) << "waited for the box to start typing";
    // The box answers this second command after the first one's OPEN, so once it is back, the
    // typing's stream is open on this side too: the drop comes while the box types.
    run(adb::shell(connection, "true", 10));
    testing::disconnectOn(runtime, connection);
    EXPECT_EQ(errorFrom(typing).kind(), ADBError::Kind::notConnected);
}

}  // namespace
}  // namespace kestro::adb
