// The device screen's life cycle against a virtual box (connect, state, status line, disconnect):
// the cases share one fixture and read as one account.

#include "ui/device/device_detail_view.h"

#include "adb/connection.h"
#include "adb/error.h"
#include "keys/md5_fingerprint.h"
#include "platform/durations.h"
#include "tvbox/box.h"
#include "ui/device/desktop_scene_phase.h"

#include "../../support/eventually.h"
#include "../../support/test_runtime.h"
#include "device_screen_fixture.h"

#include <QQuickWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace kestro::ui::device {
namespace {
using namespace std::chrono_literals;
using testing::runEventsFor;
using testing::waitUntil;

// Durations short enough for tests, long enough that a slow machine still tells the steps apart.
platform::Durations screenDurations() {
    // Fields not set here keep the defaults of platform::Durations. The quiet periods in the cases
    // are measured against these values: with a reconnectDelay of 0.15 s, a wait of 600 ms covers
    // four delays, so a retry that should not happen has time to show itself.
    platform::Durations d;
    d.tcpReady = 2;
    d.handshakeScreen = 1.0;
    d.reconnectDelay = 0.15;
    // Two waits depend on this value: the fixture's closing wait, 0.5 + 0.2 = 0.7 s, and the 600
    // ms that the live-connection case lets pass so that the probe's deadline falls inside it.
    d.livenessProbe = 0.5;
    d.openStream = 2;
    return d;
}

// A device screen for one virtual box on 127.0.0.1, with the box on a network thread of its own
// and the screen's connections on another, as in the application.
class DeviceScreenTest : public testing::DeviceScreenFixture {
protected:
    // The closed connections finish closing and the probes' deadlines run out before the network
    // threads stop, so that they abandon nothing half-way.
    DeviceScreenTest()
        : DeviceScreenFixture("kestro-device-screen", screenDurations(),
                              std::chrono::duration<double>(screenDurations().livenessProbe + 0.2)) {
        // Counts notifications, not distinct values, so a second success with the same host still
        // adds one. The handle is a member so that it lasts as long as the fixture, whose counter
        // the callback writes to.
        markConnectedSubscription_ = store_.subscribe([this](store::DeviceStore::Property property) {
            if (property == store::DeviceStore::Property::lastConnectedHost) ++markConnectedCount_;
        });
    }

    // With port 0 the first box picks a free port and later boxes take the same one, so a box that
    // comes back is reached at the screen's address.
    std::shared_ptr<tvbox::Box> startBox(const std::function<void(tvbox::BoxConfig&)>& adjust = {}) {
        // Hides the fixture's startBox to keep the port stable. The port is set before `adjust`
        // runs, so a case can still override it.
        auto box = DeviceScreenFixture::startBox([&](tvbox::BoxConfig& config) {
            config.port = port_;
            // The default argument is an empty std::function, and calling that would throw, hence
            // the test.
            if (adjust) adjust(config);
        });
        // Read back after the start, because with port 0 the real number is known only now. From
        // here on, host() and later boxes use it.
        port_ = box->port();
        return box;
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    // Builds the view without letting it appear, so no connection is attempted yet and both
    // recorders are attached before the first signal that matters.
    DeviceDetailView& makeView() {
        setView(
            std::make_unique<DeviceDetailView>(store::TVDevice{host(), "Living room", std::nullopt}, screenContext()));
        // Records each announced value in order, a return to 0 included, so a case can check the
        // whole sequence and not just the latest count.
        QObject::connect(view_.get(), &DeviceDetailView::reconnectAttemptsChanged, [this] {
            attemptValues_.push_back(view_->reconnectAttempts());
        });
        // The signal also fires when the connection is cleared. Counting only non-null ones makes
        // this the number of attempts started, unaffected by disconnect().
        QObject::connect(view_.get(), &DeviceDetailView::connectionChanged, [this] {
            if (view_->connection()) ++connectionsMade_;
        });
        return *view_;
    }

    // Appears and waits for the first connection.
    DeviceDetailView& connectedView() {
        auto& view = makeView();
        view.appear();
        // EXPECT and not ASSERT, because a fatal assertion needs a function returning void and
        // this one returns the view. After a timeout the case goes on with a view that is not
        // connected.
        EXPECT_TRUE(waitUntil([&] { return view.isConnected(); })) << "waited for the first connection";
        return view;
    }

    // The description of the error that a fresh connection to `address` fails with right now.
    std::string connectErrorOf(const std::string& address) {
        // Goes to the adb layer directly with the fixture's key, past the screen. The attempt
        // therefore does not count in connectionsMade_, and the caller gets the error text to
        // expect without spelling it out.
        auto connection = adb::ADBConnection::create(runtime_.executor(), address, key_);
        try {
            // Only ADBError is turned into text below; any other exception leaves the function and
            // fails the test.
            kestro::testing::runOn(runtime_, connection->connect(1.0), 10s);
        } catch (const adb::ADBError& error) {
            return error.errorDescription();
        }
        // Reached when the address did answer. The connection is closed here and the marker
        // returned, which makes an unexpected success visible in the caller's comparison.
        connection->disconnect();
        return "(connected)";
    }

    store::DeviceStore::Subscription markConnectedSubscription_;
    int markConnectedCount_ = 0;
    uint16_t port_ = 0;
    std::vector<int> attemptValues_;
    int connectionsMade_ = 0;
};

// The view is read before appear(), so the table describes the screen at rest: it already counts
// as connecting although it has no connection object.
TEST_F(DeviceScreenTest, StartsInTheConnectingStateWithEveryActionAtRest) {
    startBox();
    auto& view = makeView();
    struct Field {
        const char* name;
        // QVariant lets booleans, numbers and texts share one table. The values are read while the
        // table is built, before any event can run.
        QVariant value;
        QVariant expected;
    } fields[] = {
        {"statusText", view.statusText(), QStringLiteral("正在连接…")},
        {"isConnecting", view.isConnecting(), true},
        {"isConnected", view.isConnected(), false},
        {"hasError", view.hasError(), false},
        {"wasConnected", view.wasConnected(), false},
        {"userDisconnected", view.userDisconnected(), false},
        {"reconnectAttempts", view.reconnectAttempts(), 0},
        {"maxReconnectAttempts", view.maxReconnectAttempts(), 5},
        {"authFailed", view.authFailed(), false},
        {"hasConnection", view.hasConnection(), false},
        {"holds a background task", view.backgroundHolder()->id() != kInvalidBackgroundTask, false},
        {"installPercent absent", view.installPercentValue().isValid(), false},
        {"installProgress", view.installProgress(), QString()},
        {"isInstalling", view.isInstalling(), false},
        {"installResult", view.installResult(), QString()},
        {"showingInstallResult", view.showingInstallResult(), false},
        {"showingScanner", view.showingScanner(), false},
        {"showingRemote", view.showingRemote(), false},
        {"textToSend", view.textToSend(), QString()},
        {"isSendingText", view.isSendingText(), false},
        {"notice", view.notice(), QString()},
        {"showingNotice", view.showingNotice(), false},
    };
    for (const auto& field : fields) EXPECT_EQ(field.value, field.expected) << field.name;
}

TEST_F(DeviceScreenTest, FirstConnectShowsTheModelAndRecordsEverySuccess) {
    auto box = startBox();
    auto& view = makeView();
    view.appear();
    // Nothing has happened on the network yet: the screen shows the attempt at once.
    EXPECT_TRUE(view.isConnecting());
    EXPECT_EQ(view.statusText(), QStringLiteral("正在连接…"));
    // The connection object exists as soon as appear() returns, well before the handshake.
    // hasConnection and isConnected are therefore separate questions.
    EXPECT_TRUE(view.hasConnection());

    ASSERT_TRUE(waitUntil([&] { return view.isConnected(); })) << "waited for the handshake";
    EXPECT_FALSE(view.isConnecting());
    EXPECT_TRUE(view.wasConnected());
    EXPECT_EQ(view.statusText(), QStringLiteral("已连接到 客厅电视"));
    EXPECT_FALSE(view.hasError());
    EXPECT_EQ(markConnectedCount_, 1);
    // Fatal on a mismatch, because the next lines index the first entry and would read out of
    // bounds in an empty list.
    ASSERT_EQ(store_.devices().size(), 1u);
    EXPECT_EQ(store_.devices()[0].host, host());
    // The store keeps the name the view was given, while the status line shows the name reported
    // by the box. A successful connect must not overwrite the first with the second.
    EXPECT_EQ(store_.devices()[0].name, "Living room");
    EXPECT_TRUE(store_.devices()[0].lastConnected.has_value());
    EXPECT_EQ(store_.lastConnectedHost(), host());

    // A second success, through "重连" after "断开", is recorded again.
    view.disconnect();
    EXPECT_FALSE(view.isConnected());
    EXPECT_TRUE(view.userDisconnected());
    EXPECT_FALSE(view.hasConnection());
    EXPECT_EQ(view.statusText(), QStringLiteral("已断开连接")) << "the status line follows the state";
    view.connect(false, false);
    // The flag is cleared as soon as connect() is called, not when the handshake succeeds.
    EXPECT_FALSE(view.userDisconnected());
    ASSERT_TRUE(waitUntil([&] { return view.isConnected(); })) << "waited for the second handshake";
    // The host is the same as the first time, so this also shows that the store announces a
    // success when the value of lastConnectedHost has not changed.
    EXPECT_EQ(markConnectedCount_, 2);
}

TEST_F(DeviceScreenTest, ReconnectsAfterALossAndCountsTheAttempts) {
    // Twice the fixture's reconnectDelay, 0.3 s instead of 0.15 s. It leaves more time between the
    // second attempt and giving up after the fifth, in which the box has to be started again. It
    // is set before the view exists so that every wait uses it.
    platform::Durations durations = screenDurations();
    durations.reconnectDelay = 0.3;
    platform::setDurationsForTesting(durations);
    auto box = startBox();
    auto& view = connectedView();

    box->stop();
    // At least two and not exactly two, since the count may already have moved on when the
    // condition is checked.
    ASSERT_TRUE(waitUntil([&] { return view.reconnectAttempts() >= 2; })) << "waited for the second automatic attempt";
    EXPECT_TRUE(view.isConnecting());
    EXPECT_FALSE(view.isConnected());
    EXPECT_FALSE(view.hasError()) << "a failed automatic attempt sets no error line";
    EXPECT_EQ(view.statusText(), QStringLiteral("连接断了，正在重连…"));

    // Returning to the foreground while a reconnect is pending starts nothing new.
    const int before = connectionsMade_;
    // Both changes are made without running events in between, so a pending reconnect cannot fire
    // here. A rise in the count could only come from the change of phase itself.
    view.setScenePhase(DeviceDetailView::ScenePhase::background);
    view.setScenePhase(DeviceDetailView::ScenePhase::active);
    EXPECT_EQ(connectionsMade_, before);
    EXPECT_EQ(backgroundTasks_.activeCount(), 0u) << "no background task while not connected";

    startBox();
    ASSERT_TRUE(waitUntil([&] { return view.isConnected(); })) << "waited for the box to be reached again";
    EXPECT_EQ(view.reconnectAttempts(), 0);
    EXPECT_EQ(view.statusText(), QStringLiteral("已连接到 客厅电视"));
    // One for the first connection and one for the automatic reconnect, which is recorded like any
    // other success.
    EXPECT_EQ(markConnectedCount_, 2);
    // After 1 and 2 there must be one more value: 3 if another attempt was needed, or the return
    // to 0 on success. The check also protects the indexing below.
    ASSERT_GE(attemptValues_.size(), 3u);
    EXPECT_EQ(attemptValues_[0], 1);
    EXPECT_EQ(attemptValues_[1], 2);
    EXPECT_LE(*std::max_element(attemptValues_.begin(), attemptValues_.end()), 5);

    // The count starts again from one for the next loss.
    attemptValues_.clear();
    // `box` is the one already stopped. The one now serving the screen is the last that the
    // fixture started, so that is the one to stop.
    boxes_.back()->stop();
    ASSERT_TRUE(waitUntil([&] { return !attemptValues_.empty(); })) << "waited for the next loss to be noticed";
    EXPECT_EQ(attemptValues_.front(), 1);
}

TEST_F(DeviceScreenTest, GivesUpAfterFiveFailedAttemptsAndAManualRetryShowsItsOwnError) {
    auto box = startBox();
    auto& view = connectedView();
    // Taken after the first connection, so that the differences below count only what follows the
    // loss.
    const int connectionsBefore = connectionsMade_;

    box->stop();
    ASSERT_TRUE(waitUntil([&] { return view.hasError(); })) << "waited for the screen to give up";
    EXPECT_EQ(view.errorMessage(), QString::fromUtf8(DeviceDetailView::kGaveUpText));
    // The exact list shows that no attempt is skipped or counted twice, and that the first
    // connection, which left the count at 0, announced nothing.
    EXPECT_EQ(attemptValues_, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(connectionsMade_ - connectionsBefore, 5) << "one connection per automatic attempt";
    EXPECT_FALSE(view.isConnecting());
    EXPECT_FALSE(view.isConnected());

    runEventsFor(600ms);
    EXPECT_EQ(connectionsMade_ - connectionsBefore, 5) << "no attempt after giving up";

    // "重连": a first attempt again, whose failure is shown as what it is.
    const std::string expected = connectErrorOf(host());
    view.connect(false, false);
    // The old error goes away at the call, before the new attempt has any result.
    EXPECT_FALSE(view.hasError());
    EXPECT_EQ(view.statusText(), QStringLiteral("正在连接…"));
    ASSERT_TRUE(waitUntil([&] { return !view.isConnecting(); })) << "waited for the manual attempt to fail";
    EXPECT_EQ(view.errorMessage(), QString::fromStdString(expected));
    EXPECT_NE(view.errorMessage(), QString::fromUtf8(DeviceDetailView::kGaveUpText));
    // A manual attempt neither raises nor resets the count. It stays at 5 until the return to the
    // foreground below sets it to 0.
    EXPECT_EQ(view.reconnectAttempts(), 5);
    runEventsFor(600ms);
    // Five automatic attempts and the manual one. The 600 ms before this line would have been
    // enough for several retries at 0.15 s.
    EXPECT_EQ(connectionsMade_ - connectionsBefore, 6) << "a failed manual attempt schedules no retry";
    EXPECT_FALSE(view.isConnecting());

    // Back in the foreground, the screen tries once more by itself, silently, from a fresh count.
    startBox();
    // The box is started before the phase changes, so that the attempt made on becoming active
    // finds something to connect to.
    view.setScenePhase(DeviceDetailView::ScenePhase::background);
    view.setScenePhase(DeviceDetailView::ScenePhase::active);
    EXPECT_EQ(view.statusText(), QStringLiteral("正在恢复连接…"));
    EXPECT_EQ(view.reconnectAttempts(), 0);
    ASSERT_TRUE(waitUntil([&] { return view.isConnected(); })) << "waited for the silent reconnect";
}

TEST_F(DeviceScreenTest, AnUnconfirmedAuthorizationBlocksAutomaticRetriesUntilTheAppIsActiveAgain) {
    auto box = startBox();
    auto& view = connectedView();

    // The box comes back without the key and never confirms it.
    box->stop();
    // Takes over the port of the stopped box, so the automatic reconnect after the loss runs into
    // a box that refuses the key.
    auto denying = startBox([](tvbox::BoxConfig& config) { config.auth = tvbox::AuthPolicy::deny; });
    ASSERT_TRUE(waitUntil([&] { return view.authFailed(); }, 15s)) << "waited for the handshake to run out of time";
    EXPECT_EQ(view.errorMessage(), QString::fromUtf8(DeviceDetailView::kAuthorizationHint));
    EXPECT_FALSE(view.isConnecting());
    EXPECT_FALSE(view.isConnected());

    EXPECT_TRUE(waitUntil([&] { return denying->connectionCount() == 0; }))
        << "the attempt that ran out of time is closed";
    // Taken once the failed attempt is closed, so that any later rise means a new attempt.
    const int connectionsAfter = connectionsMade_;
    // From here on a retry would succeed. That makes the quiet period a real test, because a
    // forbidden retry would end in a connection and clear authFailed.
    denying->setAuthPolicy(tvbox::AuthPolicy::accept);
    runEventsFor(800ms);
    EXPECT_EQ(connectionsMade_, connectionsAfter) << "no automatic retry after an authorization timeout";
    EXPECT_EQ(denying->connectionCount(), 0u) << "no connection reached the box";
    EXPECT_TRUE(view.authFailed());

    view.setScenePhase(DeviceDetailView::ScenePhase::inactive);
    EXPECT_EQ(connectionsMade_, connectionsAfter) << "becoming inactive changes nothing";
    // Becoming active after being merely inactive is enough to lift the block; the screen need not
    // have been in the background.
    view.setScenePhase(DeviceDetailView::ScenePhase::active);
    EXPECT_FALSE(view.authFailed());
    EXPECT_FALSE(view.hasError());
    EXPECT_EQ(view.statusText(), QStringLiteral("正在恢复连接…"));
    ASSERT_TRUE(waitUntil([&] { return view.isConnected(); })) << "waited for the retry after becoming active";
}

TEST_F(DeviceScreenTest, HoldsOneBackgroundTaskWhileConnectedInTheBackground) {
    startBox();
    auto& view = connectedView();

    // The view has to be connected at this point. Without a connection, entering the background
    // takes no task, as the reconnect case checks.
    view.setScenePhase(DeviceDetailView::ScenePhase::background);
    const auto held = view.backgroundHolder()->id();
    EXPECT_NE(held, kInvalidBackgroundTask);
    EXPECT_EQ(backgroundTasks_.nameOf(held), "kestro");
    // Entering the background again without becoming active in between keeps the one task.
    view.setScenePhase(DeviceDetailView::ScenePhase::inactive);
    view.setScenePhase(DeviceDetailView::ScenePhase::background);
    // The same id, not just some valid one: ending the task and beginning another would leave a
    // gap in which the application is not covered.
    EXPECT_EQ(view.backgroundHolder()->id(), held);
    EXPECT_EQ(backgroundTasks_.activeCount(), 1u);

    view.setScenePhase(DeviceDetailView::ScenePhase::active);
    EXPECT_EQ(view.backgroundHolder()->id(), kInvalidBackgroundTask);
    EXPECT_EQ(backgroundTasks_.activeCount(), 0u) << "the task ends when the app is active again";
}

// The two cases share the path up to the probe and differ only in whether the box opens a shell
// for it.
TEST_F(DeviceScreenTest, BackInTheForegroundALiveConnectionStaysAndADeadOneIsReplacedSilently) {
    struct Case {
        const char* what;
        bool shellAnswers;
    } cases[] = {
        {"alive: the probe's echo comes back", true},
        // The box keeps the connection but refuses every shell, so the probe fails.
        {"dead: no shell answers", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Forgets the port of the previous case, so that this case's box picks a free one again.
        port_ = 0;
        auto box = startBox([&](tvbox::BoxConfig& config) {
            if (!c.shellAnswers) config.faults.refuseOpen = "shell:";
        });
        auto& view = connectedView();
        auto first = view.connection();
        std::vector<QString> statuses;
        // Attached after the connection is up, so the list holds only what the return to the
        // foreground changes. An empty list means that the user saw nothing.
        QObject::connect(&view, &DeviceDetailView::statusTextChanged, [&] { statuses.push_back(view.statusText()); });

        view.setScenePhase(DeviceDetailView::ScenePhase::background);
        view.setScenePhase(DeviceDetailView::ScenePhase::active);
        // The box logs the probe in two ways: a shell that ran appears as "shell" with a
        // `command`, a refused one as "open" with a `service` that includes the "shell:" prefix.
        // value() with a default lets one predicate read both, since a missing key gives ""
        // instead of an exception.
        auto probe = box->waitForEvent(c.shellAnswers ? "shell" : "open", 5000ms, [](const nlohmann::json& e) {
            return e.value("command", "") == "echo kestro_ping" || e.value("service", "") == "shell:echo kestro_ping";
        });
        ASSERT_TRUE(probe) << "waited for the liveness probe at the box";

        if (c.shellAnswers) {
            // Longer than the probe's limit of 0.5 s, so a replacement triggered by a missed
            // deadline would have shown by now.
            runEventsFor(600ms);
            EXPECT_EQ(view.connection(), first);
            EXPECT_TRUE(statuses.empty()) << "nothing on screen changes";
            EXPECT_TRUE(view.isConnected());
        } else {
            // Both conditions are needed: isConnected alone could still be true of the old
            // connection, and a different connection alone may not have finished its handshake.
            ASSERT_TRUE(waitUntil([&] { return view.connection() != first && view.isConnected(); }))
                << "waited for the replacement connection";
            ASSERT_FALSE(statuses.empty());
            EXPECT_EQ(statuses.front(), QStringLiteral("正在恢复连接…"));
            // The replacement is not one of the counted automatic attempts, so it uses up none of
            // the five.
            EXPECT_EQ(view.reconnectAttempts(), 0);
            EXPECT_TRUE(waitUntil([&] { return !first->isConnected(); })) << "waited for the dead connection to be closed";
        }
        // The view must go before `statuses` does, because its signal handler writes to that local
        // list by reference.
        view_.reset();
    }
}

TEST_F(DeviceScreenTest, ASupersededAttemptIsClosedAndItsNoticesAreIgnored) {
    // A box that takes a moment to confirm the key keeps the first attempt in flight.
    auto box = startBox([](tvbox::BoxConfig& config) {
        config.auth = tvbox::AuthPolicy::prompt;
        // Long enough to start a second attempt meanwhile, and well under the handshake limit of
        // 1.0 s, so neither attempt runs out of time.
        config.promptDelaySeconds = 0.3;
    });
    auto& view = makeView();
    view.appear();
    auto first = view.connection();
    // Makes sure the first attempt is really under way at the box. Superseding one that had not
    // left yet would test much less.
    ASSERT_TRUE(box->waitForEvent("connection", 5000ms)) << "waited for the first attempt to reach the box";
    view.connect(false, false);
    auto second = view.connection();
    ASSERT_NE(first, second);

    ASSERT_TRUE(waitUntil([&] { return view.isConnected(); })) << "waited for the second attempt";
    EXPECT_EQ(view.connection(), second);
    EXPECT_FALSE(first->isConnected());
    EXPECT_EQ(markConnectedCount_, 1) << "only the current attempt is recorded";

    // Replacing a connected connection: its disconnect notice must not count as a loss.
    view.connect(false, false);
    ASSERT_TRUE(waitUntil([&] { return view.isConnected(); })) << "waited for the third attempt";
    // More than two reconnect delays of 0.15 s, so a loss counted by mistake would already have
    // raised the attempt count.
    runEventsFor(400ms);
    EXPECT_TRUE(attemptValues_.empty()) << "no automatic reconnect was started";
    EXPECT_TRUE(view.isConnected());
    EXPECT_EQ(view.statusText(), QStringLiteral("已连接到 客厅电视"));
}

TEST_F(DeviceScreenTest, AHandshakeThatCompletesAfterTheScreenLeftIsClosed) {
    auto box = startBox();
    auto& view = makeView();
    view.appear();
    // Kept here because the screen lets go of its connection when it leaves, and the case still
    // has to watch that connection close.
    auto attempt = view.connection();
    // The UI thread is held up until the box is online, so the success is still queued when the
    // screen leaves.
    ASSERT_TRUE(box->waitForEvent("online", 5000ms)) << "waited for the box to accept the handshake";
    // The box being online does not mean that the client has processed the answer yet. Waiting for
    // both ends puts the success in the queue before disappear() is called.
    ASSERT_TRUE(kestro::testing::eventually([&] { return attempt->isConnected(); }, 5s,
                                            "the client side of the handshake (without running the UI)"));
    view.disappear();
    // Now the queued success is delivered, to a screen that has already left.
    runEventsFor(300ms);
    EXPECT_FALSE(view.isConnected());
    EXPECT_FALSE(view.isConnecting());
    EXPECT_TRUE(view.userDisconnected());
    EXPECT_EQ(markConnectedCount_, 0) << "a connection that is no longer the screen's is not recorded";
    EXPECT_TRUE(waitUntil([&] { return !attempt->isConnected(); })) << "waited for the late connection to be closed";
    EXPECT_TRUE(box->waitForEvent("disconnect", 5000ms)) << "waited for the box to see the close";
}

TEST_F(DeviceScreenTest, ClosingStopsEveryPendingReconnect) {
    struct Case {
        const char* what;
        std::function<void(DeviceDetailView&)> close;
    } cases[] = {
        {"断开", [](DeviceDetailView& view) { view.disconnect(); }},
        {"leaving the screen", [](DeviceDetailView& view) { view.disappear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        port_ = 0;
        auto box = startBox();
        auto& view = connectedView();
        box->stop();
        // The loss must have been noticed first; closing the screen earlier would leave no
        // reconnect to stop.
        ASSERT_TRUE(waitUntil([&] { return view.reconnectAttempts() >= 1; })) << "waited for a reconnect to be scheduled";
        c.close(view);
        // Read after closing, so an attempt started just before is not mistaken for one that
        // survived it.
        const int connections = connectionsMade_;
        // A willing box on the same port: a leftover reconnect would get through and show up both
        // in connectionsMade_ and in the box's own count.
        auto back = startBox();
        runEventsFor(800ms);
        EXPECT_EQ(connectionsMade_, connections) << "no attempt after the screen was closed";
        EXPECT_EQ(back->connectionCount(), 0u);
        EXPECT_FALSE(view.isConnecting());
        EXPECT_FALSE(view.isConnected());
        EXPECT_FALSE(view.hasConnection());
        view_.reset();
        attemptValues_.clear();
    }
}

// On a desktop the application is in the background while its window is minimized or hidden;
// the keyboard focus going to another window changes nothing.
TEST_F(DeviceScreenTest, AMinimizedOrHiddenWindowIsTheBackgroundAndFocusAloneIsNot) {
    auto box = startBox();
    auto& view = connectedView();
    QQuickWindow window, other;
    window.show();
    other.show();
    // Only `window` is watched. `other` serves as a place for the focus to go and stays visible
    // throughout, without keeping the application in the foreground.
    DesktopScenePhase::shared().watch(&window);
    // Settles the starting phase, so that the check after the focus changes compares with a known
    // state.
    ASSERT_TRUE(waitUntil([&] { return view.scenePhase() == DeviceDetailView::ScenePhase::active; }));

    window.requestActivate();
    other.requestActivate();
    window.requestActivate();
    runEventsFor(200ms);
    EXPECT_EQ(view.scenePhase(), DeviceDetailView::ScenePhase::active);
    EXPECT_EQ(backgroundTasks_.activeCount(), 0u) << "focus changes are not the background";

    struct Case {
        const char* what;
        std::function<void()> leave;
        std::function<void()> back;
    } cases[] = {
        {"minimized", [&] { window.showMinimized(); }, [&] { window.showNormal(); }},
        {"hidden", [&] { window.hide(); }, [&] { window.show(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.leave();
        ASSERT_TRUE(waitUntil([&] { return view.scenePhase() == DeviceDetailView::ScenePhase::background; }))
            << "waited for the background";
        EXPECT_EQ(backgroundTasks_.activeCount(), 1u) << "the connection is held in the background";
        // Marks the end of the log before the return. Without it, the second case would be
        // satisfied by the probe that the first one left there.
        const size_t from = box->eventCount();
        c.back();
        ASSERT_TRUE(waitUntil([&] { return view.scenePhase() == DeviceDetailView::ScenePhase::active; }))
            << "waited for the return";
        EXPECT_EQ(backgroundTasks_.activeCount(), 0u);
        EXPECT_TRUE(box->waitForEvent("shell", 5000ms, [](const auto& e) { return e["command"] == "echo kestro_ping"; },
                                      from))
            << "the return checks the connection";
        EXPECT_TRUE(view.isConnected());
    }
}

TEST(DesktopScenePhaseTest, BackgroundOnlyWhenEveryWindowIsMinimizedOrHidden) {
    using V = QWindow::Visibility;
    // The state decides first: hidden or suspended is the background whatever the windows are,
    // even a visible one. Otherwise all windows must be minimized or hidden, so one maximized
    // window among them gives false. An empty list gives false as well, although "every window"
    // would hold for it trivially.
    const std::tuple<Qt::ApplicationState, QList<V>, bool> table[] = {
        {Qt::ApplicationActive, {V::Windowed}, false},
        {Qt::ApplicationInactive, {V::Windowed}, false},
        {Qt::ApplicationInactive, {V::Minimized}, true},
        {Qt::ApplicationInactive, {V::Hidden}, true},
        {Qt::ApplicationInactive, {V::Minimized, V::Maximized}, false},
        {Qt::ApplicationActive, {V::FullScreen}, false},
        {Qt::ApplicationInactive, {V::Minimized, V::Hidden}, true},
        {Qt::ApplicationInactive, {}, false},
        {Qt::ApplicationHidden, {V::Windowed}, true},
        {Qt::ApplicationSuspended, {}, true},
    };
    for (const auto& [state, windows, background] : table)
        EXPECT_EQ(DesktopScenePhase::isBackground(state, windows), background) << state << " " << windows.size();
}

TEST(BackgroundTaskHolderTest, HoldsAtMostOneTaskAndLetsItsExpirationEndIt) {
    // Declared before the holder, which is created from it, so that it is destroyed after the
    // holder.
    BackgroundTasks tasks;
    auto holder = BackgroundTaskHolder::create(tasks);
    EXPECT_EQ(holder->id(), kInvalidBackgroundTask);
    holder->end();  // nothing held: nothing happens
    EXPECT_EQ(tasks.activeCount(), 0u);

    holder->begin();
    const auto first = holder->id();
    holder->begin();
    EXPECT_EQ(holder->id(), first);
    EXPECT_EQ(tasks.activeCount(), 1u);
    EXPECT_EQ(tasks.nameOf(first), "kestro");

    tasks.expire(first);
    EXPECT_EQ(holder->id(), kInvalidBackgroundTask) << "the expiration handler ends the task";
    EXPECT_EQ(tasks.activeCount(), 0u);

    // A holder whose task expired can be used again, and it gets a new id instead of the expired
    // one.
    holder->begin();
    const auto second = holder->id();
    EXPECT_NE(second, first);
    holder.reset();
    tasks.expire(second);  // the handler finds its holder gone and does nothing
    // Still active after both steps: destroying the holder does not end its task, and neither does
    // an expiration that finds no holder.
    EXPECT_TRUE(tasks.isActive(second));
}

TEST(ScenePhaseTest, FollowsTheApplicationState) {
    using Phase = DeviceDetailView::ScenePhase;
    // The mapping from the application state alone, without looking at windows. Inactive stays a
    // phase of its own here, and both hidden and suspended count as the background.
    const std::pair<Qt::ApplicationState, Phase> table[] = {
        {Qt::ApplicationActive, Phase::active},
        {Qt::ApplicationInactive, Phase::inactive},
        {Qt::ApplicationHidden, Phase::background},
        {Qt::ApplicationSuspended, Phase::background},
    };
    for (const auto& [state, phase] : table) EXPECT_EQ(DeviceDetailView::scenePhaseOf(state), phase) << state;
}

// Waiting for a person on the TV: a handshake long enough for a slow prompt.
class AllowPromptTest : public testing::DeviceScreenFixture {
protected:
    // Static because the constructor calls it to build an argument for the base class, when no
    // object exists yet.
    static platform::Durations promptDurations() {
        platform::Durations d = screenDurations();
        // Has to exceed the 20 s that the box's prompt takes, or the handshake could run out while
        // the person is still deciding.
        d.handshakeScreen = 30;
        return d;
    }
    AllowPromptTest() : DeviceScreenFixture("kestro-allow-prompt", promptDurations(), 200ms) {}

    // Takes the address from the box itself, since this fixture keeps no port between boxes.
    DeviceDetailView& viewOf(const tvbox::Box& box) {
        return setView(std::make_unique<DeviceDetailView>(store::TVDevice{hostOf(box), "Living room", std::nullopt},
                                                          screenContext()));
    }
};

// The box has our key and asks a person (who takes 20 s): within a second the screen says to
// press "允许" and shows the fingerprint that the TV shows, the MD5 of the key that was sent.
TEST_F(AllowPromptTest, TheAllowHintFollowsTheKeyAtOnce) {
    auto box = startBox([](tvbox::BoxConfig& config) {
        config.auth = tvbox::AuthPolicy::prompt;
        config.promptDelaySeconds = 20;
    });
    auto& view = viewOf(*box);
    view.appear();
    EXPECT_EQ(view.statusText(), QStringLiteral("正在连接…"));
    EXPECT_FALSE(view.awaitingAllow());
    // The key's arrival at the box starts the clock: the one second allowed below counts from here
    // and not from appear(), and some 19 s of the prompt remain.
    ASSERT_TRUE(box->waitForEvent("auth", 10s, [](const auto& e) { return e["result"] == "prompt"; }))
        << "waited for the box to receive the key";
    ASSERT_TRUE(waitUntil([&] { return view.awaitingAllow(); }, 1s)) << "waited 1 s for the allow hint";
    const auto fingerprint = keys::publicKeyMD5Fingerprint(key_->publicKeyText());
    // The fingerprint is optional and is dereferenced just below, so a missing one has to stop the
    // case here.
    ASSERT_TRUE(fingerprint);
    // Compares the whole text, two lines: the request to allow, then the label followed directly
    // by the fingerprint.
    EXPECT_EQ(view.statusText(), QString::fromUtf8(DeviceDetailView::kAllowOnTVText) + QLatin1Char('\n') +
                                     QString::fromUtf8(DeviceDetailView::kTVFingerprintLabel) +
                                     QString::fromStdString(*fingerprint));
    // Waiting for a person is still part of connecting, not a failure.
    EXPECT_TRUE(view.isConnecting());
    EXPECT_FALSE(view.hasError());

    // Leaves in the middle of the prompt, which checks that the hint goes away with the attempt
    // and spares the case the rest of the 20 s.
    view.disconnect();
    EXPECT_FALSE(view.awaitingAllow());
    EXPECT_EQ(view.statusText(), QString::fromUtf8(DeviceDetailView::kDisconnectedText));
}

// A box that takes the connection and then says nothing at all was never asked about the key:
// the screen says it does not answer, not that somebody should allow something.
TEST_F(AllowPromptTest, ABoxThatNeverAnswersIsNotAnAuthorizationProblem) {
    platform::Durations d = screenDurations();
    d.handshakeScreen = 1.0;
    // Replaces the fixture's 30 s before the view appears. At 1.0 s the handshake runs out well
    // within the 10 s allowed below.
    platform::setDurationsForTesting(d);
    auto box = startBox([](tvbox::BoxConfig& config) { config.faults.noHandshake = true; });
    auto& view = viewOf(*box);
    view.appear();
    ASSERT_TRUE(waitUntil([&] { return !view.isConnecting(); }, 10s)) << "waited for the handshake to run out";
    // A box that refuses the key also lets the handshake run out, but there the screen shows
    // kAuthorizationHint and sets authFailed. Running out of time alone must not be read as a
    // question of authorization.
    EXPECT_EQ(view.errorMessage(), QString::fromUtf8(DeviceDetailView::kNotAnsweringText));
    EXPECT_FALSE(view.authFailed());
    EXPECT_FALSE(view.awaitingAllow());
}

}  // namespace
}  // namespace kestro::ui::device
