// The application's window rendered offscreen against virtual boxes: the list and the device
// screen in their main states, each saved as a PNG file under the test's build folder
// (screenshots/) for a person to look at, and no warning from Qt or QML on the way.

#include "ui/app/kestro_app.h"

#include "platform/app_dirs.h"
#include "platform/base64.h"
#include "platform/durations.h"
#include "tvbox/box.h"

#include "box_network_fixture.h"
#include "ui/device/picked_copies.h"
#include "ui/device/ui_test_support.h"

#include <QDir>
#include <QMetaObject>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kestro::ui::app {
namespace {
using namespace std::chrono_literals;
using store::TVDevice;
using ui::testing::waitUntil;

platform::Durations screenDurations() {
    platform::Durations durations;
    durations.probeConnect = 0.5;
    durations.handshakeScan = 1;
    durations.handshakeScreen = 5;
    return durations;
}

class ScreensTest : public testing::BoxNetworkFixture {
protected:
    static void SetUpTestSuite() { prepareLookAndFeel(); }

    ScreensTest() : BoxNetworkFixture("kestro-screens", screenDurations()) {
        QDir().mkpath(QStringLiteral(KESTRO_SCREENSHOT_DIR));
    }

    void TearDown() override {
        engine_.reset();
        app_.reset();
        BoxNetworkFixture::TearDown();
    }

    // The application as it starts: its store from the test's settings file, the window open.
    void launch() {
        app_ = std::make_unique<KestroApp>(
            KestroApp::Parts{scanner_, key_, platform::Settings(dir_ / "defaults.json"), &backgroundTasks_});
        engine_ = std::make_unique<QQmlApplicationEngine>();
        ASSERT_TRUE(app_->load(*engine_)) << "the main window did not load";
        window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().front());
        ASSERT_NE(window_, nullptr);
        // A phone's window: the layout with one page at a time.
        window_->resize(390, 844);
        ASSERT_TRUE(waitUntil([&] { return window_->isExposed(); })) << "waited for the window to be shown";
    }

    DeviceListView& list() { return app_->deviceList(); }
    QObject* stack() const { return window_->findChild<QObject*>(QStringLiteral("stack")); }
    int depth() const { return stack()->property("depth").toInt(); }
    bool busy() const { return stack()->property("busy").toBool(); }

    // The item with this object name on the page at the top of the stack.
    QQuickItem* item(const QString& name) const {
        auto* page = qvariant_cast<QQuickItem*>(stack()->property("currentItem"));
        return page ? page->findChild<QQuickItem*>(name) : nullptr;
    }
    bool shown(const char* name) const {
        auto* found = item(QString::fromUtf8(name));
        return found && found->isVisible();
    }

    void waitForStack(int expectedDepth) {
        ASSERT_TRUE(waitUntil([&] { return depth() == expectedDepth && !busy(); })) << "waited for " << expectedDepth << " pages";
        ui::testing::runEventsFor(150ms);
    }

    void screenshot(const char* name) {
        ui::testing::runEventsFor(100ms);
        const QString path = QStringLiteral(KESTRO_SCREENSHOT_DIR "/") + QString::fromUtf8(name) + QStringLiteral(".png");
        QImage image = window_->grabWindow();
        ASSERT_FALSE(image.isNull()) << name;
        EXPECT_EQ(image.size(), QSize(390, 844) * window_->devicePixelRatio()) << name;
        EXPECT_TRUE(image.save(path)) << path.toStdString();
    }

    // Device rows drawn on the list page now, found in the visual tree (the delegates of a model
    // are not the page's QObject children).
    int visibleRows() const {
        std::function<int(QQuickItem*)> count = [&](QQuickItem* item) {
            int rows = item->objectName().startsWith(QStringLiteral("deviceRow")) && item->isVisible() ? 1 : 0;
            for (auto* child : item->childItems()) rows += count(child);
            return rows;
        };
        return count(qvariant_cast<QQuickItem*>(stack()->property("currentItem")));
    }

    // A visible item of the current page by object name, found in the visual tree.
    QQuickItem* findRow(const QString& name) const {
        return ui::testing::findVisibleItem(qvariant_cast<QQuickItem*>(stack()->property("currentItem")), name);
    }
    // Runs a line of QML in the scope of an item of a page, as a person's gesture would.
    static void evaluate(QObject* item, const char* code) {
        QQmlExpression expression(qmlContext(item), item, QString::fromUtf8(code));
        expression.evaluate();
        EXPECT_FALSE(expression.hasError()) << expression.error().toString().toStdString();
    }
    QObject* findObject(const QString& name) const {
        auto* page = qvariant_cast<QQuickItem*>(stack()->property("currentItem"));
        return page->findChild<QObject*>(name);
    }

    void tapBack() {
        auto* back = item(QStringLiteral("backButton"));
        ASSERT_NE(back, nullptr);
        QMetaObject::invokeMethod(back, "clicked");
    }

    int rowOf(const std::string& host) {
        auto shown = list().shownDevices();
        for (size_t i = 0; i < shown.size(); ++i)
            if (shown[i].host == host) return static_cast<int>(i);
        ADD_FAILURE() << host << " is not listed";
        return -1;
    }

    std::unique_ptr<KestroApp> app_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QQuickWindow* window_ = nullptr;
};

TEST_F(ScreensTest, TheListAndTheDeviceScreenInTheirMainStates) {
    ui::testing::QtWarningCollector warnings;
    scanner_->hold();
    launch();

    // First start with nothing saved: the scan runs at once and no device screen opens.
    ASSERT_TRUE(waitUntil([&] { return list().isScanning() && shown("searchingRow"); })) << "waited for the first scan";
    EXPECT_TRUE(shown("toolbarSpinner"));
    EXPECT_FALSE(shown("refreshButton"));
    EXPECT_TRUE(shown("sectionSpinner"));
    EXPECT_FALSE(shown("lastConnectedSection"));
    screenshot("list-scanning");

    scanner_->release();
    ASSERT_TRUE(waitUntil([&] { return !list().isScanning(); }, 30s)) << "waited for the first scan to complete";
    EXPECT_TRUE(shown("nothingFoundRow"));
    EXPECT_TRUE(shown("refreshButton"));
    EXPECT_EQ(depth(), 1);
    screenshot("list-empty");

    // Boxes on the network, a saved one that is off, and one connected before. The box at .2 does
    // not know the key yet; it ignores the scan's model query and will ask when the screen connects.
    startBox(2, "客厅电视", tvbox::AuthPolicy::deny, 1.5);
    app_->store().save(TVDevice{hostOf(2), "客厅电视", std::nullopt});
    startBox(10, "Bedroom Box");
    startBox(100, "Office TV with a rather long model name that does not fit");
    app_->store().save(TVDevice{hostOf(50), "书房盒子", std::chrono::system_clock::now() - 3h});
    app_->store().markConnected(TVDevice{hostOf(10), "卧室盒子", std::nullopt});
    list().startScan();
    ASSERT_TRUE(waitUntil([&] { return !list().isScanning(); }, 30s)) << "waited for the scan of the boxes";
    EXPECT_TRUE(shown("lastConnectedSection"));
    EXPECT_EQ(visibleRows(), 4);
    EXPECT_FALSE(shown("nothingFoundRow"));
    EXPECT_EQ(list().devices()->count(), 4);
    screenshot("list-devices");

    // A row slid open to its delete button, and the "更多" menu.
    QQuickItem* row = findRow(QStringLiteral("deviceRow3"));
    ASSERT_NE(row, nullptr);
    evaluate(row, "open()");
    ui::testing::runEventsFor(400ms);
    screenshot("list-swipe");
    evaluate(row, "close()");
    auto* menu = findObject(QStringLiteral("moreMenu"));
    ASSERT_NE(menu, nullptr);
    QMetaObject::invokeMethod(menu, "open");
    ui::testing::runEventsFor(400ms);
    screenshot("list-menu");
    QMetaObject::invokeMethod(menu, "close");
    ui::testing::runEventsFor(300ms);

    list().setShowingAddIP(true);
    ui::testing::runEventsFor(400ms);
    screenshot("list-manual-ip");
    list().setShowingAddIP(false);
    list().setShowingAbout(true);
    ui::testing::runEventsFor(400ms);
    screenshot("list-about");
    list().setShowingAbout(false);
    ui::testing::runEventsFor(400ms);

    // A box that asks to allow the key first: connecting, then connected.
    boxes_.front()->setAuthPolicy(tvbox::AuthPolicy::prompt);
    list().openDevice(rowOf(hostOf(2)));
    waitForStack(2);
    ASSERT_NE(list().deviceScreen(), nullptr);
    EXPECT_TRUE(list().deviceScreen()->isConnecting());
    EXPECT_TRUE(shown("statusSpinner"));
    // By now the box has the key and asks about it: the line says to allow it on the TV.
    EXPECT_TRUE(waitUntil([&] { return list().deviceScreen()->awaitingAllow(); })) << "waited for the key to reach the box";
    EXPECT_TRUE(item("statusLine")->property("text").toString().startsWith(
        QString::fromUtf8(device::DeviceDetailView::kAllowOnTVText)));
    screenshot("device-connecting");

    ASSERT_TRUE(waitUntil([&] { return list().deviceScreen()->isConnected(); })) << "waited for the box to allow the key";
    EXPECT_EQ(item("statusLine")->property("text").toString(), QStringLiteral("已连接到 客厅电视"));
    screenshot("device-connected");

    tapBack();
    waitForStack(1);
    EXPECT_EQ(list().deviceScreen(), nullptr);
    EXPECT_FALSE(list().isScanning()) << "coming back starts no scan";

    // The saved box that is off: the error line.
    list().openDevice(rowOf(hostOf(50)));
    waitForStack(2);
    ASSERT_TRUE(waitUntil([&] { return list().deviceScreen()->hasError(); })) << "waited for the connection to fail";
    EXPECT_EQ(item("statusLine")->property("text").toString(), list().deviceScreen()->errorMessage());
    screenshot("device-error");
    tapBack();
    waitForStack(1);

    // Slide the saved box's row open and tap its delete button.
    row = findRow(QStringLiteral("deviceRow%1").arg(rowOf(hostOf(50))));
    ASSERT_NE(row, nullptr);
    evaluate(row, "open()");
    ui::testing::runEventsFor(400ms);
    auto* deleteButton = row->findChild<QQuickItem*>(QStringLiteral("deleteButton"));
    ASSERT_TRUE(deleteButton && deleteButton->isVisible());
    const QPointF centre = deleteButton->mapToScene(QPointF(deleteButton->width() / 2, deleteButton->height() / 2));
    QTest::mouseClick(window_, Qt::LeftButton, {}, centre.toPoint());
    ASSERT_TRUE(waitUntil([&] { return list().devices()->count() == 3; })) << "waited for the row to go";
    for (const auto& device : app_->store().devices()) EXPECT_NE(device.host, hostOf(50));

    EXPECT_TRUE(warnings.warnings().isEmpty()) << warnings.warnings().join('\n').toStdString();
}

TEST_F(ScreensTest, AtStartTheLastConnectedBoxOpensAndBackLeadsToTheList) {
    ui::testing::QtWarningCollector warnings;
    startBox(3, "Kitchen TV");
    {
        store::DeviceStore store(platform::Settings(dir_ / "defaults.json"));
        store.markConnected(TVDevice{hostOf(3), "厨房电视", std::nullopt});
    }
    launch();

    waitForStack(2);
    ASSERT_NE(list().deviceScreen(), nullptr);
    EXPECT_EQ(list().deviceScreen()->device().host, hostOf(3));
    EXPECT_TRUE(list().autoOpenLast());
    ASSERT_TRUE(waitUntil([&] { return list().deviceScreen()->isConnected(); })) << "waited for the automatic connection";
    ASSERT_TRUE(waitUntil([&] { return !list().isScanning(); }, 30s)) << "waited for the scan behind the screen";

    tapBack();
    waitForStack(1);
    EXPECT_FALSE(list().autoOpenLast());
    EXPECT_TRUE(shown("lastConnectedSection"));
    EXPECT_EQ(list().devices()->count(), 1) << "the last connected box is also in the device section";
    ui::testing::runEventsFor(300ms);
    EXPECT_EQ(depth(), 1) << "nothing opens again";
    EXPECT_EQ(scanner_->started(), 1);
    screenshot("list-after-auto-open");

    EXPECT_TRUE(warnings.warnings().isEmpty()) << warnings.warnings().join('\n').toStdString();
}

// A command that saves a device while the app runs replaces the settings file; the list shows the
// device without being told.
TEST_F(ScreensTest, WhatACommandSavesWhileTheAppRunsAppears) {
    {
        store::DeviceStore store(platform::Settings(dir_ / "defaults.json"));
        store.save(TVDevice{hostOf(60), "Saved before", std::nullopt});
    }
    launch();
    ASSERT_TRUE(waitUntil([&] { return !list().isScanning(); }, 30s)) << "waited for the first scan";
    ASSERT_EQ(list().devices()->count(), 1);

    // Written the way every save writes: a new file renamed over the old one.
    const std::string devices = R"([{"host":")" + hostOf(60) + R"(","name":"Saved before"},{"host":")" + hostOf(61) +
                                R"(","name":"Saved by a command"}])";
    const std::string document = R"({"data":{"com.kestro.savedDevices":")" +
                                 platform::base64Encode(std::vector<uint8_t>(devices.begin(), devices.end())) +
                                 R"("},"strings":{}})";
    platform::replaceFileAtomically(dir_ / "defaults.json", document);

    EXPECT_TRUE(waitUntil([&] { return list().devices()->count() == 2; })) << "waited for the command's device to show";
    EXPECT_EQ(app_->store().devices().size(), 2u);
}

// Quitting with a box's screen open closes its connection before the network thread stops: the box
// sees the connection end at once, not when the process is gone.
TEST_F(ScreensTest, QuittingClosesTheOpenConnection) {
    startBox(4, "Bedroom TV");
    {
        store::DeviceStore store(platform::Settings(dir_ / "defaults.json"));
        store.markConnected(TVDevice{hostOf(4), "卧室电视", std::nullopt});
    }
    launch();
    waitForStack(2);
    ASSERT_TRUE(waitUntil([&] { return list().deviceScreen()->isConnected(); })) << "waited for the automatic connection";
    ASSERT_TRUE(waitUntil([&] { return !list().isScanning(); }, 30s)) << "waited for the scan behind the screen";
    auto& box = *boxes_.front();
    const size_t before = box.eventCount();

    app_->shutdown();
    EXPECT_TRUE(box.waitForEvent("disconnect", 2s, [](const auto&) { return true; }, before))
        << "the box never saw the connection close";
}

// Copies that an earlier run picked and never installed are gone once the application has started;
// what belongs to a run that is still going stays.
TEST_F(ScreensTest, StartingRemovesThePickedCopiesOfEarlierRuns) {
    const auto data = dir_ / "data";
    const auto previousConfig = platform::AppDirs::configDir();
    const auto previousData = platform::AppDirs::dataDir();
    platform::AppDirs::setOverride(dir_ / "config", data);
    const auto picked = data / "picked";
    std::filesystem::create_directories(picked / "run-a1b2c3");
    std::ofstream(picked / "run-a1b2c3" / "1-player.apk") << "left behind";
    std::ofstream(picked / "0123-old.apk") << "from an older version";
    device::PickedCopyFolder running(picked, "run-");
    const auto live = running.path();
    ASSERT_TRUE(live);
    std::ofstream(*live / "1-installing.apk") << "in use";

    launch();
    EXPECT_FALSE(std::filesystem::exists(picked / "run-a1b2c3"));
    EXPECT_FALSE(std::filesystem::exists(picked / "0123-old.apk"));
    EXPECT_TRUE(std::filesystem::exists(*live / "1-installing.apk"));
    // The scan that the list started at once ends before the network thread stops.
    ASSERT_TRUE(waitUntil([&] { return !list().isScanning(); }, 30s)) << "waited for the first scan";
    platform::AppDirs::setOverride(previousConfig, previousData.value_or(std::filesystem::path()));
}

// What Qt itself puts on screen (dialog buttons, the texts of its controls) is in Chinese like the
// rest of the app, whatever the desktop's language.
TEST_F(ScreensTest, QtsOwnTextsAreChinese) {
    ASSERT_TRUE(installQtTranslations()) << "Qt's Chinese translations (qt6-translations-l10n) are installed";
    const std::pair<const char*, const char*> texts[] = {
        {"Cancel", "取消"}, {"Open", "打开"}, {"OK", "确定"}, {"Close", "关闭"},
    };
    for (const auto& [english, chinese] : texts)
        EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", english), QString::fromUtf8(chinese)) << english;
}

}  // namespace
}  // namespace kestro::ui::app
