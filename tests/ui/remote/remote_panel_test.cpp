// The remote panel's tests share one fixture (a box, a connection, the panel) and are read as one
// account of what a press does, so they stay in one file.

#include "ui/remote/remote_control_view.h"

#include "adb/connection.h"
#include "platform/runtime.h"
#include "support/eventually.h"
#include "support/test_key.h"
#include "support/test_runtime.h"
#include "tvbox/box.h"
#include "ui/link/adb_device_link.h"
#include "ui/device/ui_test_support.h"
#include "ui/remote/icons.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace kestro::ui::remote {
namespace {

using namespace std::chrono_literals;

// One row per key, shared by the model test and the tests that tap the panel. The strings are
// UTF-8 literals, so they go through QString::fromUtf8 before they are compared with Qt text.
struct KeyCase {
    const char* name;  // the key's object name is "key_" + name
    // Icon name given to iconGlyph; it must resolve to a glyph that is not empty.
    const char* symbol;
    const char* label;
    // The number the box reports in a key event's "code" field and that follows "input keyevent"
    // in the shell command.
    int code;
};

// The keys as a user sees them, in the panel's order.
const KeyCase kKeyCases[] = {
    {"power", "power", "电源", 26},
    {"up", "chevron.up", "上", 19},
    {"left", "chevron.left", "左", 21},
    {"ok", "circle", "确定", 23},
    {"right", "chevron.right", "右", 22},
    {"down", "chevron.down", "下", 20},
    {"back", "arrow.uturn.left", "返回", 4},
    {"home", "house", "主页", 3},
    {"menu", "line.3.horizontal", "菜单", 82},
    {"volup", "speaker.wave.2", "音量+", 24},
    {"voldown", "speaker", "音量-", 25},
    {"mute", "speaker.slash", "静音", 164},
};

// Each test gets its own runtime and box, while the model and view are locals of the test body.
// These locals are therefore gone before TearDown closes the connections they used.
class RemotePanelTest : public ::testing::Test {
protected:
    // GoogleTest runs this again for each pass of a repeated run, so the once flag keeps the type
    // and font registration to one per process.
    static void SetUpTestSuite() {
        static std::once_flag once;
        std::call_once(once, [] {
            registerRemoteQmlTypes();
            installApplicationFonts();
        });
    }

    void SetUp() override {
        tvbox::BoxConfig config;
        // Port 0 asks for a free port, which connectToBox reads back through box_->port(), so test
        // processes running side by side do not collide.
        config.port = 0;
        config.auth = tvbox::AuthPolicy::off;
        box_ = tvbox::Box::start(runtime_.executor(), config);
    }

    void TearDown() override {
        // The connections go first, while both the box and the runtime that carries out the close
        // are still there.
        for (auto& connection : connections_) kestro::testing::closeOn(runtime_, connection);
        box_->stop();
    }

    // Every call makes a further connection to the same box, which is how a test replaces a
    // dropped one. The connection is also kept in connections_, so TearDown closes it whatever the
    // test does with its own pointer.
    std::shared_ptr<adb::ADBConnection> connectToBox() {
        auto connection = adb::ADBConnection::create(runtime_.executor(), "127.0.0.1:" + std::to_string(box_->port()),
                                                     kestro::testing::testKey());
        kestro::testing::runOn(runtime_, connection->connect(10));
        connections_.push_back(connection);
        return connection;
    }

    // The panel's link over a connection of the test's own.
    static std::shared_ptr<link::DeviceLink> linkTo(std::shared_ptr<adb::ADBConnection> connection) {
        return link::AdbDeviceLink::wrap(std::move(connection));
    }

    // The view holds only a raw pointer to the model, so the model must outlive it. The tests
    // declare the model first, and locals are destroyed in reverse order.
    std::unique_ptr<QQuickView> showPanel(RemoteControlView& model, QSize size = QSize(280, 800)) {
        auto view = std::make_unique<QQuickView>();
        view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        // Initial properties take effect when the root object is created, so they must be set
        // before setSource loads the QML.
        view->setInitialProperties({{QStringLiteral("view"), QVariant::fromValue(&model)}});
        view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Kestro/Remote/RemoteControlPanel.qml")));
        // EXPECT is used because ASSERT cannot return from a function with a result. With an empty
        // error list, value(0) gives a default error instead of reading out of range.
        EXPECT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
        view->resize(size);
        view->show();
        // Callers read item positions and send mouse events straight after this, so the window has
        // to be on screen first.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        return view;
    }

    // Searches the whole item tree by object name. A missing root or item records a failure and
    // returns null, which is why the key loops assert on the result before they use it.
    static QQuickItem* item(QQuickView& view, const QString& name) {
        auto* found = view.rootObject() ? view.rootObject()->findChild<QQuickItem*>(name) : nullptr;
        EXPECT_NE(found, nullptr) << "no item " << name.toStdString();
        return found;
    }
    static QQuickItem* keyItem(QQuickView& view, const char* name) {
        return item(view, QStringLiteral("key_") + QString::fromUtf8(name));
    }

    // The item's rectangle in the panel's coordinates.
    static QRectF frameOf(QQuickView& view, QQuickItem* it) {
        // The root item fills the view from its origin, so these coordinates also serve as window
        // positions for mouse events.
        return it->mapRectToItem(view.rootObject(), QRectF(0, 0, it->width(), it->height()));
    }

    // Sends a real press and release through the window, so a disabled or covered key behaves as
    // it would for a user. The centre is rounded to whole pixels.
    static void tap(QQuickView& view, QQuickItem* it) {
        QTest::mouseClick(&view, Qt::LeftButton, {}, frameOf(view, it).center().toPoint());
    }

    // Counts over everything the box has logged since it started, not just since the last tap.
    size_t keyEventsWithCode(int code) const {
        size_t count = 0;
        for (const auto& event : box_->events("key"))
            if (event["code"] == code) ++count;
        return count;
    }

    static void saveScreenshot(QQuickView& view, const char* name) {
        // The folder is a string literal macro joined at compile time; the UI tests' main creates
        // it before the tests run.
        const QString file = QStringLiteral(KESTRO_SCREENSHOT_DIR "/") + QString::fromUtf8(name);
        EXPECT_TRUE(view.grabWindow().save(file)) << file.toStdString();
    }

    // Declared first and so destroyed last: the box and the connections are built on its executor.
    platform::Runtime runtime_;
    std::shared_ptr<tvbox::Box> box_;
    std::vector<std::shared_ptr<adb::ADBConnection>> connections_;
};

TEST_F(RemotePanelTest, EveryKeySendsItsCodeOnce) {
    RemoteControlView model(linkTo(connectToBox()), {});
    auto view = showPanel(model);
    for (const auto& key : kKeyCases) {
        SCOPED_TRACE(key.name);
        auto* button = keyItem(*view, key.name);
        ASSERT_TRUE(button);
        EXPECT_TRUE(button->isEnabled());
        // Marks the end of the log before the tap. Without it, the wait for the second key could
        // be met by the event of the first.
        const size_t from = box_->eventCount();
        tap(*view, button);
        auto sent = box_->waitForEvent("key", 5s, {}, from);
        ASSERT_TRUE(sent) << "waited 5 s for the box to log the key event of " << key.name;
        EXPECT_EQ((*sent)["code"], key.code);
    }
    // Give stray duplicate sends a chance to arrive before counting.
    ASSERT_TRUE(box_->waitForEvent("shell_exit", 5s, [](const auto& e) { return e["command"].template get<std::string>().starts_with("input keyevent 164;"); }));
    // Twelve keys give exactly twelve events; one key that sent twice would make thirteen.
    EXPECT_EQ(box_->events("key").size(), std::size(kKeyCases));
    saveScreenshot(*view, "remote_panel_connected.png");
}

TEST_F(RemotePanelTest, KeysShowTheirSymbolLabelAndCode) {
    // Names, symbols and codes belong to the model itself, so neither a connection nor a view is
    // needed.
    RemoteControlView model(nullptr, {});
    // Checked before the loop, which uses each table index as a Place.
    ASSERT_EQ(model.keys().size(), qsizetype(std::size(kKeyCases)));
    for (size_t i = 0; i < std::size(kKeyCases); ++i) {
        const auto& expected = kKeyCases[i];
        // Table order and Place order must agree: row 3 is "ok", so Place(3) has to be the OK key.
        // A key inserted in one needs the same position in the other.
        auto* key = model.key(RemoteControlView::Place(i));
        ASSERT_TRUE(key);
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(key->name(), QString::fromUtf8(expected.name));
        EXPECT_EQ(key->systemImage(), QString::fromUtf8(expected.symbol));
        EXPECT_EQ(key->label(), QString::fromUtf8(expected.label));
        EXPECT_EQ(key->code(), expected.code);
        // An unknown symbol becomes an empty string here. The next check rejects that, so two
        // empty glyphs cannot pass as a match.
        EXPECT_EQ(key->glyph(), iconGlyph(expected.symbol).value_or(QString()));
        EXPECT_FALSE(key->glyph().isEmpty());
    }
}

TEST_F(RemotePanelTest, OnlyOkIsLargeAndBlueAndOnlyPowerIsRed) {
    RemoteControlView model(nullptr, {});
    auto view = showPanel(model);
    for (const auto& key : kKeyCases) {
        SCOPED_TRACE(key.name);
        const std::string name = key.name;
        auto* button = keyItem(*view, key.name);
        ASSERT_TRUE(button);
        const int size = name == "ok" ? 72 : 64;
        EXPECT_EQ(button->width(), size);
        EXPECT_EQ(button->height(), size);
        // OK is blue, power is red, and every other key is white at 18 percent opacity.
        const QColor fill = name == "ok" ? QColor(0, 122, 255) : name == "power" ? QColor(255, 59, 48)
                                                                                   : QColor::fromRgbF(1, 1, 1, 0.18f);
        // Read through the property system because the background is defined in QML. If the
        // property were missing, the result would be null and the assertion would stop the test.
        auto* background = button->property("background").value<QQuickItem*>();
        ASSERT_TRUE(background);
        EXPECT_EQ(background->property("color").value<QColor>(), fill);
        // Half the side: 36 for the 72-point OK key, 32 for the others at 64.
        EXPECT_EQ(background->property("radius").toReal(), size / 2.0) << "keys are circles";
    }
}

// The keys sit in their rows: power at the trailing edge, the direction pad as a cross around OK,
// then back/home/menu and the volume keys, 18 points between the column's items and 10 inside
// the rows, everything inside 20 points of padding.
TEST_F(RemotePanelTest, KeysSitInTheirPlaces) {
    RemoteControlView model(nullptr, {});
    auto view = showPanel(model);
    // Looks a key up by its short name and gives its frame in root coordinates, so frames from
    // different rows can be compared directly.
    auto at = [&](const char* name) { return frameOf(*view, keyItem(*view, name)); };
    const qreal width = view->rootObject()->width();
    EXPECT_EQ(width, 280);
    EXPECT_EQ(view->rootObject()->height(), 800) << "the panel takes the full height it is given";
    // At a width of 280 the middle is 140 and the key edges checked below fall on whole numbers,
    // so exact comparison works.
    const qreal middle = width / 2;

    const QRectF close = frameOf(*view, item(*view, QStringLiteral("closeButton")));
    EXPECT_EQ(close.right(), width - 20);
    EXPECT_EQ(close.top(), 20);

    const QRectF power = at("power");
    EXPECT_EQ(power.right(), width - 20);

    const QRectF up = at("up"), left = at("left"), ok = at("ok"), right = at("right"), down = at("down");
    // OK is 72 wide and spans 104 to 176. The left key therefore ends at 94 and the right key
    // starts at 186, which makes the row 220 wide, from 30 to 250.
    for (const QRectF& r : {up, ok, down}) EXPECT_EQ(r.center().x(), middle);
    EXPECT_EQ(left.right() + 10, ok.left());
    EXPECT_EQ(ok.right() + 10, right.left());
    EXPECT_EQ(left.center().y(), ok.center().y());
    EXPECT_EQ(right.center().y(), ok.center().y());
    EXPECT_EQ(up.bottom() + 10, ok.top());
    EXPECT_EQ(ok.bottom() + 10, down.top());
    // Counting from the top of "up" as 0, OK starts at 74, "down" at 156 and the back row at 238,
    // which is 156 + 64 + 18.
    EXPECT_EQ(power.bottom() + 18, up.top());

    const QRectF back = at("back"), home = at("home"), menu = at("menu");
    EXPECT_EQ(down.bottom() + 18, back.top());
    // Three 64-point keys and two gaps of 10 make 212, so home spans 108 to 172, back ends at 98
    // and menu starts at 182. The volume row below has the same widths.
    EXPECT_EQ(home.center().x(), middle);
    EXPECT_EQ(back.right() + 10, home.left());
    EXPECT_EQ(home.right() + 10, menu.left());
    EXPECT_EQ(back.top(), menu.top());

    const QRectF volup = at("volup"), voldown = at("voldown"), mute = at("mute");
    EXPECT_EQ(back.bottom() + 18, volup.top());
    EXPECT_EQ(voldown.center().x(), middle);
    EXPECT_EQ(volup.right() + 10, voldown.left());
    EXPECT_EQ(voldown.right() + 10, mute.left());

    const QRectF hint = frameOf(*view, item(*view, QStringLiteral("hint")));
    // In a panel 800 high this is 780. The spare height lies above the hint, not below it.
    EXPECT_EQ(hint.bottom(), view->rootObject()->height() - 20) << "the hint sits at the bottom, below a flexible space";
    EXPECT_EQ(hint.center().x(), middle);
}

// The device screen places the panel through the module import, as any page of the app does.
TEST_F(RemotePanelTest, PanelLoadsThroughTheModuleImport) {
    RemoteControlView model(nullptr, {});
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    // The alias lets the test reach the inner panel from the root object. Only a height is set, so
    // the width checked later is the panel's own.
    component.setData("import QtQuick\nimport Kestro.Remote\n"
                      "Item { property alias panel: panel; RemoteControlPanel { id: panel; view: model; height: 600 } }\n",
                      QUrl());
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    // The QML finds the model by the context name "model". The context is a child of the engine
    // and is deleted with it, after the root object, which is destroyed first.
    auto* context = new QQmlContext(&engine, &engine);
    context->setContextProperty(QStringLiteral("model"), &model);
    std::unique_ptr<QObject> root(component.create(context));
    ASSERT_TRUE(root) << component.errorString().toStdString();
    auto* panel = root->property("panel").value<QQuickItem*>();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->width(), 280);
    EXPECT_TRUE(panel->findChild<QQuickItem*>(QStringLiteral("key_ok")));
}

TEST_F(RemotePanelTest, WithoutConnectionEveryKeyIsDisabledAndCloseStillWorks) {
    // Declared before the model, because the close callback refers to it for as long as the model
    // lives.
    int closed = 0;
    RemoteControlView model(nullptr, [&] { ++closed; });
    auto view = showPanel(model);
    auto connection = connectToBox();  // connected, but not given to the panel
    for (const auto& key : kKeyCases) {
        auto* button = keyItem(*view, key.name);
        ASSERT_TRUE(button);
        EXPECT_FALSE(button->isEnabled()) << key.name;
        // Both ways in are tried: a click on the disabled button, and a direct call on the model
        // that bypasses the button. The event count further down shows that neither reached the
        // box.
        tap(*view, button);
        model.press(key.code);
    }
    tap(*view, item(*view, QStringLiteral("closeButton")));
    EXPECT_EQ(closed, 1);
    saveScreenshot(*view, "remote_panel_disconnected.png");

    // The keys follow the connection the screen hands over, at once.
    QSignalSpy changed(&model, &RemoteControlView::connectionChanged);
    // The signal count and the enabled state are read with no event loop turn in between, so both
    // must change inside this call.
    model.setConnection(linkTo(connection));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(keyItem(*view, "ok")->isEnabled());
    tap(*view, keyItem(*view, "ok"));
    auto sent = box_->waitForEvent("key", 5s);
    ASSERT_TRUE(sent) << "waited 5 s for the key event after the connection was given";
    EXPECT_EQ((*sent)["code"], 23);
    // The connection was open during the earlier taps and presses, so anything they had sent would
    // be counted here.
    EXPECT_EQ(box_->events("key").size(), 1u) << "taps without a connection sent nothing";

    // Taking the connection away is announced like giving one, and the keys go back to disabled.
    model.setConnection(nullptr);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_FALSE(keyItem(*view, "ok")->isEnabled());
}

// Taps never wait, and while the box is still busy with the first key (its input tool takes a
// second to start), the next ones wait for it and go together in one run: they arrive in the
// order they were made, each once.
TEST_F(RemotePanelTest, QuickTapsNeverWaitAndArriveInOrder) {
    // Set before the first tap, so the first run is still starting when the other four taps are
    // made.
    box_->update([](tvbox::BoxConfig& c) { c.inputDelaySeconds = 1; });
    RemoteControlView model(linkTo(connectToBox()), {});
    auto view = showPanel(model);
    const auto started = std::chrono::steady_clock::now();
    for (const char* name : {"up", "up", "right", "up", "down"}) tap(*view, keyItem(*view, name));
    // The limit equals the box's start delay: if a single tap waited for its run, the loop would
    // take longer than this.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the UI thread never waits for the box";

    // Two runs with a second's delay each need at least two seconds. Five or more ends the wait;
    // the exact list below then catches any extra event.
    EXPECT_TRUE(kestro::testing::eventually([&] { return box_->events("key").size() >= 5; }, 10s,
                                            "the box to receive five keys"));
    std::vector<int> codes;
    for (const auto& e : box_->events("key")) codes.push_back(e["code"].get<int>());
    // up, up, right, up, down become 19, 19, 22, 19, 20.
    EXPECT_EQ(codes, (std::vector<int>{19, 19, 22, 19, 20}));
    size_t runs = 0;
    // Each match adds one. The first run carries 19 alone and the second carries 19, 22, 19 and
    // 20; five separate runs would also give the right codes, but not this count.
    for (const auto& e : box_->events("shell")) runs += e["command"].get<std::string>().starts_with("input keyevent");
    EXPECT_EQ(runs, 2u) << "one run for the first tap, one for the four made while it ran";
}

// A key held down for half a second reaches the box as one long press, while it is still held;
// letting it go sends nothing more. A key let go in time is a tap, as ever.
TEST_F(RemotePanelTest, AKeyHeldDownIsOneLongPressAtTheBox) {
    RemoteControlView model(linkTo(connectToBox()), {});
    auto view = showPanel(model);
    // Worked out once, so that press and release land on the same point and the pointer never
    // leaves the key.
    const QPoint ok = frameOf(*view, keyItem(*view, "ok")).center().toPoint();
    QTest::mousePress(view.get(), Qt::LeftButton, {}, ok);
    // The release has not been sent yet, so an event seen here can come only from the hold.
    ASSERT_TRUE(testing::waitUntil([&] { return !box_->events("key").empty(); }, 5s))
        << "waited for the long press while the key is held";
    QTest::mouseRelease(view.get(), Qt::LeftButton, {}, ok);
    // This tap marks the end of the check. A key sent by the release would have been made before
    // it, so once this run has ended a stray one would show up in the count.
    tap(*view, keyItem(*view, "down"));
    ASSERT_TRUE(box_->waitForEvent("shell_exit", 5s, [](const auto& e) {
        return e["command"].template get<std::string>().starts_with("input keyevent 20;");
    })) << "waited for the tap after the long press";

    const auto keys = box_->events("key");
    ASSERT_EQ(keys.size(), 2u) << "one long press, one tap";
    EXPECT_EQ(keys[0]["code"], 23);
    // A plain key event may lack the field, and the default of false covers that case.
    EXPECT_EQ(keys[0].value("longpress", false), true);
    EXPECT_EQ(keys[1]["code"], 20);
    EXPECT_EQ(keys[1].value("longpress", false), false);
    size_t longRuns = 0;
    // The semicolon in the prefix pins the code exactly and shows that no other code shares the
    // run.
    for (const auto& e : box_->events("shell"))
        longRuns += e["command"].get<std::string>().starts_with("input keyevent --longpress 23;");
    EXPECT_EQ(longRuns, 1u);
}

// A finger that slides off a key before half a second has passed sends nothing at all.
TEST_F(RemotePanelTest, AKeyLeftByThePointerSendsNothing) {
    RemoteControlView model(linkTo(connectToBox()), {});
    auto view = showPanel(model);
    const QRectF up = frameOf(*view, keyItem(*view, "up"));
    QTest::mousePress(view.get(), Qt::LeftButton, {}, up.center().toPoint());
    // "up" spans 108 to 172 across, so the pointer goes to 212. "up" is alone in its row, so the
    // release hits no other key.
    QTest::mouseMove(view.get(), QPoint(int(up.right()) + 40, int(up.center().y())));
    QTest::mouseRelease(view.get(), Qt::LeftButton, {}, QPoint(int(up.right()) + 40, int(up.center().y())));
    EXPECT_FALSE(model.isHeld(RemoteControlView::Up));
    // Longer than the half second of a long press, so a hold that was not cancelled would fire now
    // and be counted.
    testing::runEventsFor(700ms);
    // A key that must arrive, so that the absence of "up" is checked on a link known to work.
    tap(*view, keyItem(*view, "mute"));
    ASSERT_TRUE(box_->waitForEvent("key", 5s)) << "waited for the tap after it";
    ASSERT_EQ(box_->events("key").size(), 1u);
    EXPECT_EQ(box_->events("key").front()["code"], 164);
}

// A box whose input tool never gets going: the taps still return at once, and the panel stays as
// it was.
TEST_F(RemotePanelTest, TapsNeverWaitForABoxThatNeverAnswers) {
    // Ten minutes is far beyond the length of the test, so the first run never gets as far as
    // logging a key.
    box_->update([](tvbox::BoxConfig& c) { c.inputDelaySeconds = 600; });
    RemoteControlView model(linkTo(connectToBox()), {});
    auto view = showPanel(model);
    const auto started = std::chrono::steady_clock::now();
    // Starts with "down" and alternates. The first tap occupies the box and the other nine have to
    // wait without blocking this thread.
    for (int i = 0; i < 10; ++i) tap(*view, keyItem(*view, i % 2 ? "up" : "down"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the UI thread never waits for the box";
    EXPECT_TRUE(keyItem(*view, "up")->isEnabled());
    testing::runEventsFor(200ms);
    EXPECT_TRUE(box_->events("key").empty()) << "the box is still busy with the first run";
}

TEST_F(RemotePanelTest, FailedSendsAreDroppedSilently) {
    auto dropped = connectToBox();
    RemoteControlView model(linkTo(dropped), {});
    auto view = showPanel(model);
    // Ends the connection behind the model's back: the model still holds its link and is told
    // nothing.
    dropped->disconnect();
    QSignalSpy changed(&model, &RemoteControlView::connectionChanged);
    // These taps have nowhere to go. They must neither disable the key nor emit connectionChanged.
    for (int i = 0; i < 3; ++i) tap(*view, keyItem(*view, "home"));
    EXPECT_TRUE(keyItem(*view, "home")->isEnabled()) << "enablement depends on a connection being given, not open";
    EXPECT_EQ(changed.count(), 0);

    // The panel goes on working once the screen hands over a new connection.
    model.setConnection(linkTo(connectToBox()));
    tap(*view, keyItem(*view, "menu"));
    auto sent = box_->waitForEvent("key", 5s);
    ASSERT_TRUE(sent) << "waited 5 s for the key event on the new connection";
    EXPECT_EQ((*sent)["code"], 82);
    // The three home taps are lost for good; they are not kept and sent over the new connection.
    EXPECT_EQ(keyEventsWithCode(3), 0u);
}

// placeForKey is a static function, so this test needs no fixture, box or view.
TEST(RemoteShortcutTest, KeyboardKeysNameTheirRemoteKeys) {
    using P = RemoteControlView;
    // An empty place means the panel leaves the key alone. Shift and the keypad flag do not change
    // the meaning of a key, while Control and Alt take it away: M is Menu, Control+M is nothing.
    const std::tuple<int, Qt::KeyboardModifiers, std::optional<P::Place>> table[] = {
        {Qt::Key_Up, {}, P::Up},
        {Qt::Key_Down, Qt::KeypadModifier, P::Down},
        {Qt::Key_Left, {}, P::Left},
        {Qt::Key_Right, {}, P::Right},
        {Qt::Key_Return, {}, P::Ok},
        {Qt::Key_Enter, Qt::KeypadModifier, P::Ok},
        {Qt::Key_Backspace, {}, P::Back},
        {Qt::Key_Escape, {}, std::nullopt},
        {Qt::Key_Home, {}, P::Home},
        {Qt::Key_M, {}, P::Menu},
        {Qt::Key_M, Qt::ShiftModifier, P::Menu},
        {Qt::Key_P, {}, P::Power},
        {Qt::Key_Plus, Qt::ShiftModifier, P::VolumeUp},
        {Qt::Key_Equal, {}, P::VolumeUp},
        {Qt::Key_Minus, {}, P::VolumeDown},
        {Qt::Key_0, {}, P::Mute},
        {Qt::Key_M, Qt::ControlModifier, std::nullopt},
        {Qt::Key_Up, Qt::AltModifier, std::nullopt},
        {Qt::Key_Q, {}, std::nullopt},
        {Qt::Key_1, {}, std::nullopt},
        {Qt::Key_Space, {}, std::nullopt},
    };
    for (const auto& [key, modifiers, place] : table)
        EXPECT_EQ(P::placeForKey(key, modifiers), place) << std::hex << key << " " << int(modifiers);
}

TEST_F(RemotePanelTest, RepeatsOfAHeldKeySendNothingButStillBelongToThePanel) {
    RemoteControlView model(linkTo(connectToBox()), {});
    // The result says whether the key belongs to the panel, not whether something was sent:
    // repeats return true and send nothing. The 0 stands for no modifiers.
    EXPECT_TRUE(model.pressShortcut(Qt::Key_Down, 0, /*autoRepeat=*/false));
    EXPECT_TRUE(model.pressShortcut(Qt::Key_Down, 0, /*autoRepeat=*/true));
    EXPECT_TRUE(model.pressShortcut(Qt::Key_Down, 0, /*autoRepeat=*/true));
    // Q has no place on the remote, so it is reported as not handled.
    EXPECT_FALSE(model.pressShortcut(Qt::Key_Q, 0, false));
    ASSERT_TRUE(box_->waitForEvent("key", 5s)) << "waited for the first press";
    // Waits for the run to end, not just for its first key, so that a repeat sent by mistake has
    // time to be logged before the count.
    ASSERT_TRUE(box_->waitForEvent("shell_exit", 5s, [](const auto& e) { return e["command"].template get<std::string>().starts_with("input keyevent 20;"); }));
    EXPECT_EQ(keyEventsWithCode(20), 1u);
}

}  // namespace
}  // namespace kestro::ui::remote
