// How long a key is held decides what the panel sends: a tap on release, or one long press once
// the key has been down for half a second. Against a fake link, so every press is seen as the link
// received it, without a box.
#include "ui/remote/remote_control_view.h"

#include "ui/device/fake_device_link.h"
#include "ui/device/ui_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace kestro::ui::remote {
namespace {

using namespace std::chrono_literals;
using link::KeyPress;
using testing::FakeDeviceLink;
using testing::runEventsFor;
using testing::waitUntil;
using Kind = KeyPress::Kind;

KeyPress tap(int code) { return {code, Kind::tap}; }
KeyPress longPress(int code) { return {code, Kind::longPress}; }

class KeyHoldTest : public ::testing::Test {
protected:
    KeyHoldTest() : link_(std::make_shared<FakeDeviceLink>("10.0.0.9")), model_(link_, {}) {}

    // Waits until the link has received `count` presses; a little longer than a long press.
    bool receivedPresses(size_t count) {
        return waitUntil([&] { return link_->presses.size() >= count; }, 3s);
    }

    std::shared_ptr<FakeDeviceLink> link_;
    RemoteControlView model_;
};

TEST_F(KeyHoldTest, AShortHoldIsATapOnRelease) {
    model_.keyDown(RemoteControlView::Ok);
    EXPECT_TRUE(link_->presses.empty()) << "nothing goes while the key is down";
    EXPECT_TRUE(model_.isHeld(RemoteControlView::Ok));
    model_.keyUp(RemoteControlView::Ok);
    EXPECT_EQ(link_->presses, (std::vector<KeyPress>{tap(23)}));
    EXPECT_FALSE(model_.isHeld(RemoteControlView::Ok));
    runEventsFor(700ms);
    EXPECT_EQ(link_->presses, (std::vector<KeyPress>{tap(23)})) << "a released key sends nothing later";
}

TEST_F(KeyHoldTest, HalfASecondDownIsOneLongPressAndTheReleaseSendsNothing) {
    const auto down = std::chrono::steady_clock::now();
    model_.keyDown(RemoteControlView::Home);
    ASSERT_TRUE(receivedPresses(1)) << "waited for the long press";
    EXPECT_GE(std::chrono::steady_clock::now() - down, 500ms) << "not before half a second";
    EXPECT_EQ(link_->presses, (std::vector<KeyPress>{longPress(3)}));
    EXPECT_TRUE(model_.isHeld(RemoteControlView::Home)) << "sent while the key is still down";
    runEventsFor(600ms);
    model_.keyUp(RemoteControlView::Home);
    runEventsFor(100ms);
    EXPECT_EQ(link_->presses, (std::vector<KeyPress>{longPress(3)})) << "one long press however long it is held";
}

// Ways a hold ends without a press of its own: the pointer slid off the key (or a drag of the
// panel took it over), the panel closed, the screen's connection changed.
TEST_F(KeyHoldTest, AHoldThatEndsAnotherWaySendsNothing) {
    struct Case {
        const char* name;
        std::function<void()> end;
    } cases[] = {
        {"canceled", [&] { model_.keyCanceled(RemoteControlView::Up); }},
        {"panel closing", [&] { model_.cancelHolds(); }},
        {"new connection", [&] { model_.setConnection(std::make_shared<FakeDeviceLink>("10.0.0.10")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model_.setConnection(link_);
        link_->presses.clear();
        model_.keyDown(RemoteControlView::Up);
        c.end();
        EXPECT_FALSE(model_.isHeld(RemoteControlView::Up));
        model_.keyUp(RemoteControlView::Up);
        runEventsFor(700ms);
        EXPECT_TRUE(link_->presses.empty());
    }
}

TEST_F(KeyHoldTest, KeysHeldTogetherAreIndependent) {
    model_.keyDown(RemoteControlView::Left);
    model_.keyDown(RemoteControlView::Right);
    model_.keyUp(RemoteControlView::Left);
    ASSERT_TRUE(receivedPresses(2)) << "waited for the long press of the key still down";
    model_.keyUp(RemoteControlView::Right);
    EXPECT_EQ(link_->presses, (std::vector<KeyPress>{tap(21), longPress(22)}));
}

TEST_F(KeyHoldTest, WithoutAConnectionAHoldSendsNothing) {
    model_.setConnection(nullptr);
    model_.keyDown(RemoteControlView::Ok);
    EXPECT_FALSE(model_.isHeld(RemoteControlView::Ok)) << "a disabled key cannot be held";
    runEventsFor(700ms);
    model_.keyUp(RemoteControlView::Ok);
    EXPECT_TRUE(link_->presses.empty());
}

// The keyboard: OK, back, home, menu and power are held as the panel's keys are; the arrows and
// the volume keys act as they go down, and holding them sends nothing more. Which keys hold shows
// in whether a press waits for its release; one key of each kind is then held down for real.
TEST_F(KeyHoldTest, TheKeyboardHoldsOnlyTheKeysWhoseLongPressMeansSomething) {
    struct Case {
        Qt::Key key;
        int code;
        bool holds;
    } cases[] = {
        {Qt::Key_Return, 23, true}, {Qt::Key_Backspace, 4, true},
        {Qt::Key_Home, 3, true},    {Qt::Key_M, 82, true},      {Qt::Key_P, 26, true},
        {Qt::Key_Up, 19, false},    {Qt::Key_Minus, 25, false}, {Qt::Key_Equal, 24, false},
        {Qt::Key_0, 164, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // A short press and release.
        link_->presses.clear();
        EXPECT_TRUE(model_.pressShortcut(c.key, 0, false));
        EXPECT_EQ(link_->presses.empty(), c.holds) << "a held key waits for its release";
        EXPECT_TRUE(model_.releaseShortcut(c.key, false));
        ASSERT_TRUE(receivedPresses(1)) << "waited for the tap";
        runEventsFor(RemoteControlView::kRepeatSettle * 3);
        EXPECT_EQ(link_->presses, (std::vector<KeyPress>{tap(c.code)}));
    }
    for (const auto& c : {cases[0], cases[6]}) {
        SCOPED_TRACE(c.code);
        // Held down, with the desktop's automatic repeats of press and release, then let go.
        link_->presses.clear();
        model_.pressShortcut(c.key, 0, false);
        for (int repeat = 0; repeat < 3; ++repeat) {
            runEventsFor(100ms);
            model_.releaseShortcut(c.key, true);
            model_.pressShortcut(c.key, 0, true);
        }
        if (c.holds) ASSERT_TRUE(receivedPresses(1)) << "waited for the long press";
        else runEventsFor(300ms);
        model_.releaseShortcut(c.key, false);
        runEventsFor(RemoteControlView::kRepeatSettle * 3);
        EXPECT_EQ(link_->presses, (std::vector<KeyPress>{c.holds ? longPress(c.code) : tap(c.code)}));
    }
}

// Repeats that the desktop did not recognise as such: a release and a press of the same key in
// quick succession, neither marked. The key counts as down all along: a held OK is one long
// press, a held arrow one tap, and only the last release, with nothing after it, lets go.
TEST_F(KeyHoldTest, UnmarkedRepeatsOfAHeldKeySendNothingMore) {
    for (auto [key, expected] : {std::pair{Qt::Key_Return, longPress(23)}, std::pair{Qt::Key_Down, tap(20)}}) {
        SCOPED_TRACE(key);
        link_->presses.clear();
        model_.pressShortcut(key, 0, false);
        const auto end = std::chrono::steady_clock::now() + 1200ms;
        while (std::chrono::steady_clock::now() < end) {
            runEventsFor(30ms);
            model_.releaseShortcut(key, false);
            runEventsFor(2ms);
            model_.pressShortcut(key, 0, false);
        }
        model_.releaseShortcut(key, false);
        runEventsFor(RemoteControlView::kRepeatSettle * 3);
        EXPECT_EQ(link_->presses, (std::vector<KeyPress>{expected}));
        EXPECT_FALSE(model_.isHeld(RemoteControlView::Ok)) << "let go after the last release";

        // A quick second press after the release has settled is a press of its own.
        link_->presses.clear();
        model_.pressShortcut(key, 0, false);
        model_.releaseShortcut(key, false);
        runEventsFor(RemoteControlView::kRepeatSettle * 3);
        model_.pressShortcut(key, 0, false);
        model_.releaseShortcut(key, false);
        ASSERT_TRUE(receivedPresses(2)) << "waited for two taps";
        EXPECT_EQ(link_->presses, (std::vector<KeyPress>{tap(expected.code), tap(expected.code)}));
    }
}

// A key pressed as a shortcut ends as one, whatever modifiers came or went meanwhile; a key that
// was not the panel's (Ctrl+M) starts no hold.
TEST_F(KeyHoldTest, TheReleaseOfAShortcutIgnoresModifiers) {
    EXPECT_TRUE(model_.pressShortcut(Qt::Key_M, 0, false));
    EXPECT_TRUE(model_.releaseShortcut(Qt::Key_M, false));
    EXPECT_FALSE(model_.pressShortcut(Qt::Key_M, Qt::ControlModifier, false));
    EXPECT_TRUE(model_.releaseShortcut(Qt::Key_M, false));
    EXPECT_FALSE(model_.releaseShortcut(Qt::Key_Q, false));
    runEventsFor(700ms);
    EXPECT_EQ(link_->presses, (std::vector<KeyPress>{tap(82)}));
}

}  // namespace
}  // namespace kestro::ui::remote
