// The device screen's page in QML against a virtual box: each case loads the page, which is the
// costly part, and the cases share that fixture.

#include "ui/device/device_detail_view.h"

#include "helper_apk_files.h"
#include "platform/durations.h"
#include "tvbox/box.h"
#include "ui/device/qr_scanner.h"

#include "../../support/test_files.h"
#include "device_screen_fixture.h"
#include "silent_idle_timer.h"

#include <QDir>
#include <QMetaObject>
#include <QPointingDevice>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <gtest/gtest.h>

namespace kestro::ui::device {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::runEventsFor;
using testing::SilentIdleTimer;
using testing::waitUntil;

platform::Durations actionsPageDurations() {
    platform::Durations durations;
    durations.handshakeScreen = 2;
    durations.shellAction = 2;
    durations.installPollInterval = 0.2;
    return durations;
}

// A camera that is there and allowed but shows nothing: the sheet draws its scanning state.
class StillCamera final : public QRScannerCamera {
public:
    Authorization authorizationStatus() override { return Authorization::authorized; }
    void requestAccess(std::function<void(bool)> completion) override { completion(true); }
    bool setUpSession(QVideoSink*) override { return true; }
    void startRunning() override {}
    void stopRunning() override {}
};

// The device page with its actions, drawn offscreen for a screen connected to a virtual box, and
// driven through the pointer the way a person would: taps and drags on the remote-control layers.
class DeviceActionsPageTest : public testing::DevicePageFixture {
protected:
    static void SetUpTestSuite() {
        DevicePageFixture::SetUpTestSuite();
        QDir().mkpath(QStringLiteral(KESTRO_SCREENSHOT_DIR));
    }

    DeviceActionsPageTest() : DevicePageFixture("kestro-device-actions-page", actionsPageDurations(), 300ms) {
        QRScannerController::setCameraFactory([] { return std::make_unique<StillCamera>(); });
    }
    void TearDown() override {
        QRScannerController::setCameraFactory({});
        DevicePageFixture::TearDown();
    }

    enum class Picker { fake, real };

    void showPage(const tvbox::Box& box, bool waitForConnection = true, Picker picker = Picker::fake) {
        DeviceScreenContext context = screenContext();
        context.idleTimer = &idleTimer_;
        context.openURL = [this](const QUrl& url, std::function<void(bool)> reported) {
            openedLinks_.push_back(url);
            reported(true);
        };
        if (picker == Picker::fake)
            context.presentPicker = [this](DocumentPickerBridge::Completion completion,
                                           DocumentPickerBridge::Accepted accepted) {
                pickerCompletion_ = std::move(completion);
                pickerAccepted_ = std::move(accepted);
            };
        context.keyFingerprint = [this] { return keyManager_.keyFingerprint(); };
        setView(std::make_unique<DeviceDetailView>(store::TVDevice{hostOf(box), "客厅的盒子", std::nullopt},
                                                   context));
        ASSERT_NO_FATAL_FAILURE(showWindow());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        view_->appear();
        if (waitForConnection) {
            ASSERT_TRUE(waitUntil([&] { return view_->isConnected(); })) << "waited for the connection";
        }
    }

    // Items of the page and of its popups (alerts, the sheet), which live in the window's overlay.
    static QQuickItem* findItem(QQuickItem* in, const QString& name) {
        for (QQuickItem* child : in->childItems()) {
            if (child->objectName() == name) return child;
            if (auto* found = findItem(child, name)) return found;
        }
        return nullptr;
    }
    QQuickItem* item(const char* name) const {
        auto* found = findItem(window_->contentItem(), QString::fromUtf8(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QObject* object(const char* name) const {
        QObject* found = window_->rootObject()->findChild<QObject*>(QString::fromUtf8(name));
        if (!found) found = findItem(window_->contentItem(), QString::fromUtf8(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    bool shown(const char* name) const { return item(name)->isVisible(); }
    bool enabled(const char* name) const { return item(name)->isEnabled(); }

    QPoint centreOf(const char* name) const {
        auto* it = item(name);
        return it->mapToScene(QPointF(it->width() / 2, it->height() / 2)).toPoint();
    }
    void click(const char* name) { QTest::mouseClick(window_.get(), Qt::LeftButton, {}, centreOf(name)); }

    // A mouse drag from `from` by `dx` points in small steps, as a finger or a mouse moves.
    void mouseDrag(QPoint from, int dx) {
        QTest::mousePress(window_.get(), Qt::LeftButton, {}, from);
        const int steps = 12;
        for (int k = 1; k <= steps; ++k) {
            QTest::mouseMove(window_.get(), from + QPoint(dx * k / steps, 0), 5);
        }
        QTest::mouseRelease(window_.get(), Qt::LeftButton, {}, from + QPoint(dx, 0), 5);
        QCoreApplication::processEvents();
    }
    void touchDrag(QPoint from, int dx) {
        static QPointingDevice* device = QTest::createTouchDevice();
        QTest::touchEvent(window_.get(), device).press(0, from, window_.get());
        const int steps = 12;
        for (int k = 1; k <= steps; ++k) {
            QTest::qWait(5);
            QTest::touchEvent(window_.get(), device).move(0, from + QPoint(dx * k / steps, 0), window_.get());
        }
        QTest::touchEvent(window_.get(), device).release(0, from + QPoint(dx, 0), window_.get());
        QCoreApplication::processEvents();
    }

    // Lets the 0.25-second slide finish.
    bool panelSettled(bool open) {
        return waitUntil(
            [&] {
                auto* panel = item("remotePanel");
                return open ? panel->x() == 0 : !panel->isVisible();
            },
            2s);
    }

    void screenshot(const char* name) {
        runEventsFor(400ms);  // animations settle
        const QString path = QStringLiteral(KESTRO_SCREENSHOT_DIR "/") + QString::fromUtf8(name) + QStringLiteral(".png");
        EXPECT_TRUE(window_->grabWindow().save(path)) << path.toStdString();
    }

    SilentIdleTimer idleTimer_;
    std::vector<QUrl> openedLinks_;
    DocumentPickerBridge::Completion pickerCompletion_;
    DocumentPickerBridge::Accepted pickerAccepted_;
};

TEST_F(DeviceActionsPageTest, EdgeDragOpensOnlyBeyondSixtyPointsAndPanelDragClosesOnlyBeyondEighty) {
    testing::QtWarningCollector warnings;
    auto box = startBox();
    showPage(*box);
    ASSERT_TRUE(shown("remoteEdgeStrip"));
    const QPoint edge(5, 300);  // inside the 20-point strip, clear of the tab in the middle

    struct Case {
        const char* name;
        std::function<void(QPoint, int)> drag;
    } pointers[] = {
        {"mouse", [this](QPoint from, int dx) { mouseDrag(from, dx); }},
        {"touch", [this](QPoint from, int dx) { touchDrag(from, dx); }},
    };
    for (const auto& pointer : pointers) {
        SCOPED_TRACE(pointer.name);
        pointer.drag(edge, 60);
        runEventsFor(50ms);
        EXPECT_FALSE(view_->showingRemote()) << "a drag of exactly 60 points";
        pointer.drag(edge, 40);
        EXPECT_FALSE(view_->showingRemote());

        pointer.drag(edge, 75);
        ASSERT_TRUE(view_->showingRemote()) << "a drag of 75 points opens";
        ASSERT_TRUE(panelSettled(true)) << "waited for the slide-in";
        EXPECT_FALSE(shown("remoteEdgeStrip"));
        EXPECT_FALSE(shown("remoteTab"));
        EXPECT_TRUE(shown("remoteBackdrop"));

        const QPoint onPanel(220, 700);  // on the panel's background, below its keys
        pointer.drag(onPanel, -80);
        runEventsFor(50ms);
        EXPECT_TRUE(view_->showingRemote()) << "a leftward drag of exactly 80 points";
        pointer.drag(onPanel, 60);
        EXPECT_TRUE(view_->showingRemote());
        pointer.drag(onPanel, -100);
        EXPECT_FALSE(view_->showingRemote()) << "a leftward drag of 100 points closes";
        ASSERT_TRUE(panelSettled(false)) << "waited for the slide-out";
        EXPECT_TRUE(shown("remoteEdgeStrip"));
    }
    EXPECT_TRUE(warnings.warnings().isEmpty()) << warnings.warnings().join('\n').toStdString();
}

TEST_F(DeviceActionsPageTest, TabOpensBackdropAndCloseButtonClose) {
    auto box = startBox();
    showPage(*box);
    ASSERT_TRUE(shown("remoteTab"));

    click("remoteTab");
    ASSERT_TRUE(view_->showingRemote());
    ASSERT_TRUE(panelSettled(true));
    screenshot("device_remote_open");

    // A tap on the panel itself does not close it; a tap on the dim layer beside it does.
    QTest::mouseClick(window_.get(), Qt::LeftButton, {}, QPoint(140, 760));
    EXPECT_TRUE(view_->showingRemote());
    QTest::mouseClick(window_.get(), Qt::LeftButton, {}, QPoint(340, 400));
    EXPECT_FALSE(view_->showingRemote());
    ASSERT_TRUE(panelSettled(false));

    click("remoteTab");
    ASSERT_TRUE(panelSettled(true));
    click("closeButton");
    EXPECT_FALSE(view_->showingRemote());

    // A key on the panel reaches the box.
    click("remoteTab");
    ASSERT_TRUE(panelSettled(true));
    auto* ok = item("key_ok");
    ASSERT_NE(ok, nullptr);
    QTest::mouseClick(window_.get(), Qt::LeftButton, {}, ok->mapToScene(QPointF(ok->width() / 2, ok->height() / 2)).toPoint());
    EXPECT_TRUE(view_->showingRemote()) << "a key tap is not a drag";
    auto key = box->waitForEvent("key", 5s);
    ASSERT_TRUE(key) << "waited for the key event";
    EXPECT_EQ((*key)["code"], 23);
}

TEST_F(DeviceActionsPageTest, RowsFollowTheStateAndTheScreensLookRight) {
    testing::QtWarningCollector warnings;
    auto box = startBox([](tvbox::BoxConfig& config) {
        config.auth = tvbox::AuthPolicy::prompt;
        config.promptDelaySeconds = 0.3;
        config.packageManager.installSeconds = 1.0;
    });
    showPage(*box, /*waitForConnection=*/false);

    // Before the connection: nothing to do, no remote tab.
    for (const char* name : {"installButton", "scanButton", "rebootButton", "sendButton"})
        EXPECT_FALSE(enabled(name)) << name;
    EXPECT_FALSE(shown("remoteTab"));
    EXPECT_FALSE(shown("remoteEdgeStrip"));
    EXPECT_FALSE(shown("installProgressBlock"));
    ASSERT_TRUE(waitUntil([&] { return view_->isConnected(); })) << "waited for the connection";

    for (const char* name : {"installButton", "scanButton", "rebootButton"}) EXPECT_TRUE(enabled(name)) << name;
    EXPECT_FALSE(enabled("sendButton")) << "nothing typed yet";
    EXPECT_TRUE(shown("remoteTab"));
    EXPECT_EQ(item("helpText")->property("text").toString(), view_->helpText());
    screenshot("device_connected");

    // Typing enables "发送"; Enter in the field sends, as "发送" does, and Enter closes the notice.
    auto* field = item("textField");
    field->forceActiveFocus();
    QTest::keyClick(window_.get(), Qt::Key_Return);
    runEventsFor(200ms);
    EXPECT_FALSE(view_->showingNotice()) << "Enter in an empty field sends nothing";
    for (char c : std::string("50% it's")) QTest::keyClick(window_.get(), c);
    EXPECT_EQ(view_->textToSend(), QStringLiteral("50% it's"));
    EXPECT_TRUE(enabled("sendButton"));
    QTest::keyClick(window_.get(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return view_->showingNotice(); })) << "waited for the send";
    EXPECT_EQ(field->property("text").toString(), QString()) << "the field empties after a send";
    ASSERT_TRUE(box->waitForEvent("text", 2s));
    EXPECT_EQ(box->events("text").size(), 1u);
    EXPECT_EQ(box->events("text").front()["text"], "50% it's");
    screenshot("device_notice_alert");
    ASSERT_TRUE(waitUntil([&] { return item("alertButton0") && item("alertButton0")->isVisible(); }));
    QTest::keyClick(window_.get(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !view_->showingNotice(); })) << "waited for Enter to close the notice";

    // During an install: the progress block, "安装 APK" and "扫一扫" disabled.
    const fs::path copy = dir_ / "copy.apk";
    kestro::testing::writeFileBytes(copy, kestro::testing::storedZip(
        {{"AndroidManifest.xml", "<manifest/>"}, {"classes.dex", std::string(200 * 1024, 'x')}}));
    click("installButton");
    ASSERT_TRUE(pickerCompletion_);
    pickerCompletion_(copy);
    ASSERT_TRUE(waitUntil([&] { return view_->installProgress() == QStringLiteral("正在安装…"); }, 10s))
        << "waited for the upload";
    EXPECT_TRUE(shown("installProgressBlock"));
    EXPECT_EQ(item("installProgressText")->property("text").toString(), QStringLiteral("正在安装…"));
    EXPECT_FALSE(enabled("installButton"));
    EXPECT_FALSE(enabled("scanButton"));
    EXPECT_TRUE(enabled("rebootButton"));
    screenshot("device_installing");

    ASSERT_TRUE(waitUntil([&] { return view_->showingInstallResult(); }, 15s)) << "waited for the install";
    EXPECT_FALSE(shown("installProgressBlock"));
    screenshot("device_install_result_alert");
    click("alertButton0");
    EXPECT_FALSE(view_->showingInstallResult());

    // The scanner sheet; the code it reads goes to the link handler and the sheet closes.
    click("scanButton");
    ASSERT_TRUE(view_->showingScanner());
    QRScannerController* scanner = nullptr;
    // The sheet's current controller; a previous one waits for the event loop to delete it.
    auto scannerReady = [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        scanner = window_->rootObject()->findChild<QRScannerController*>();
        return scanner && scanner->state() == QRScannerController::Scanning;
    };
    ASSERT_TRUE(waitUntil(scannerReady, 2s)) << "waited for the scanner";
    screenshot("device_scanner_sheet");
    scanner->metadataOutput({{true, QStringLiteral(" https://example.com/t \n")}});
    EXPECT_FALSE(view_->showingScanner());
    ASSERT_EQ(openedLinks_.size(), 1u);
    EXPECT_EQ(openedLinks_.front().toString(), QStringLiteral("https://example.com/t"));
    // The loader lets go of the sheet's content; Qt deletes it on the event loop's next turn.
    ASSERT_TRUE(waitUntil([&] { return !object("scannerLoader")->property("item").value<QObject*>(); }, 2s))
        << "waited for the sheet's content to go";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(window_->rootObject()->findChild<QRScannerController*>(), nullptr);
    auto sheetGone = [&] { return !object("scannerSheet")->property("visible").toBool(); };
    ASSERT_TRUE(waitUntil(sheetGone, 2s)) << "waited for the sheet to slide away";

    // A scanned text that is no link: the notice alert.
    click("scanButton");
    ASSERT_TRUE(waitUntil(scannerReady, 2s)) << "waited for the scanner";
    scanner->metadataOutput({{true, QStringLiteral("hello tv")}});
    EXPECT_EQ(view_->notice(), QStringLiteral("这个二维码里不是链接"));
    screenshot("device_not_a_link_alert");
    click("alertButton0");
    ASSERT_TRUE(waitUntil(sheetGone, 2s)) << "waited for the sheet to slide away";

    // The cancel button closes the sheet.
    click("scanButton");
    ASSERT_TRUE(waitUntil(scannerReady, 2s));
    runEventsFor(400ms);
    click("cancelButton");
    EXPECT_FALSE(view_->showingScanner());

    EXPECT_TRUE(warnings.warnings().isEmpty()) << warnings.warnings().join('\n').toStdString();
}

// The real picker over the page: once the person has chosen an APK in the dialog, "安装 APK" is
// off and the progress block shows, although the private copy is still being made.
TEST_F(DeviceActionsPageTest, APickedFileDisablesInstallingAgainAtOnce) {
    auto box = startBox();
    showPage(*box, true, Picker::real);
    window_->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get())) << "waited for the window to take the focus";
    const fs::path apk = dir_ / "picked player.apk";
    kestro::testing::writeFileBytes(apk, kestro::testing::minimalApk());

    click("installButton");
    auto bridge = DocumentPickerBridge::current();
    ASSERT_TRUE(bridge && bridge->dialog()) << "the picker is on screen";
    QObject* dialog = bridge->dialog();
    ASSERT_TRUE(dialog->property("visible").toBool()) << "the file dialog is shown on the window";
    dialog->setProperty("currentFolder", QUrl::fromLocalFile(QString::fromStdString(dir_.string())));
    dialog->setProperty("selectedFile", QUrl::fromLocalFile(QString::fromStdString(apk.string())));
    QMetaObject::invokeMethod(dialog, "accept");
    bridge.reset();

    EXPECT_TRUE(view_->isInstalling());
    EXPECT_FALSE(enabled("installButton"));
    EXPECT_FALSE(enabled("scanButton"));
    EXPECT_TRUE(shown("installProgressBlock"));
    ASSERT_TRUE(waitUntil([&] { return view_->showingInstallResult(); }, 15s)) << "waited for the install";
    EXPECT_EQ(view_->installResult(), QStringLiteral("安装成功 ✅\npicked player.apk\nSuccess"));
    EXPECT_EQ(box->events("install_stream").size(), 1u) << "streamed into the package manager";
}

#if KESTRO_HELPER_APKS_BUILT  // the helper's APKs in the build tree
// Chinese text on a box without the helper: the offer's two buttons, then the helper's installation
// in the progress block with its own line above the bar, then the text on the box.
TEST_F(DeviceActionsPageTest, TheHelperOfferInstallsTheHelperThenSendsTheText) {
    auto box = startBox([](tvbox::BoxConfig& config) { config.packageManager.installSeconds = 0.5; });
    showPage(*box);
    testing::QtWarningCollector warnings;
    view_->setTextToSend(QStringLiteral("你好"));
    click("sendButton");
    ASSERT_TRUE(waitUntil([&] { return view_->showingHelperOffer(); })) << "waited for the offer";
    auto* alert = object("helperOfferAlert");
    ASSERT_TRUE(alert && alert->property("visible").toBool());
    EXPECT_EQ(alert->property("title").toString(), QStringLiteral("安装输入助手？"));
    EXPECT_EQ(item("alertButton0")->property("text").toString(), QStringLiteral("取消"));
    EXPECT_EQ(item("alertButton1")->property("text").toString(), QStringLiteral("安装"));
    screenshot("device_helper_offer");

    click("alertButton1");
    EXPECT_FALSE(view_->showingHelperOffer());
    ASSERT_TRUE(waitUntil([&] { return view_->installProgress() == QStringLiteral("正在安装…"); }, 20s))
        << "waited for the helper's upload";
    EXPECT_TRUE(shown("installProgressBlock"));
    EXPECT_TRUE(shown("installBatchLine"));
    EXPECT_EQ(item("installBatchLine")->property("text").toString(), QStringLiteral("正在安装输入助手"));
    EXPECT_FALSE(enabled("sendButton"));
    screenshot("device_helper_installing");

    ASSERT_TRUE(waitUntil([&] { return view_->showingNotice(); }, 20s)) << "waited for the text";
    EXPECT_EQ(view_->notice(), QStringLiteral("已发送到电视"));
    EXPECT_FALSE(shown("installProgressBlock"));
    ASSERT_EQ(box->events("text").size(), 1u);
    EXPECT_EQ(box->events("text").front()["text"], "你好");
    EXPECT_TRUE(warnings.warnings().isEmpty()) << warnings.warnings().join('\n').toStdString();
}
#endif

// Many picked files: their results are listed from the leading edge, and the alert stays within
// the window, its list scrolling, its button in reach.
TEST_F(DeviceActionsPageTest, TheResultsOfManyFilesScrollInsideTheAlert) {
    auto box = startBox([](tvbox::BoxConfig& config) { config.packageManager.failure = "INSTALL_FAILED_OLDER_SDK"; });
    showPage(*box);
    std::vector<fs::path> copies;
    for (int k = 1; k <= 12; ++k) {
        copies.push_back(dir_ / ("copy-" + std::to_string(k) + ".apk"));
        kestro::testing::writeFileBytes(copies.back(), kestro::testing::minimalApk());
    }
    click("installButton");
    ASSERT_TRUE(pickerCompletion_);
    pickerAccepted_();
    pickerCompletion_(copies);
    ASSERT_TRUE(waitUntil([&] { return view_->showingInstallResult(); }, 60s)) << "waited for twelve installs";
    EXPECT_TRUE(view_->installResultListsFiles());
    EXPECT_EQ(view_->installResult().count(QStringLiteral("❌ ")), 12);
    screenshot("device_install_results_many");

    auto* alert = object("installResultAlert");
    ASSERT_TRUE(alert);
    const qreal height = alert->property("height").toReal();
    EXPECT_LT(height, window_->height()) << "the alert fits in the window";
    auto* button = item("alertButton0");
    const QRectF buttonRect = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
    EXPECT_LE(buttonRect.bottom(), window_->height()) << "its button can be reached";
    click("alertButton0");
    EXPECT_FALSE(view_->showingInstallResult());
}

// The keyboard drives the remote while its panel is shown, and only then: typing into the text
// field never presses a key on the box, even when the panel opens while the field has the focus.
TEST_F(DeviceActionsPageTest, TheKeyboardPressesRemoteKeysOnlyWhileThePanelIsShown) {
    auto box = startBox();
    showPage(*box);
    window_->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));

    // Typing in the field: every character lands there, no key reaches the box.
    click("textField");
    ASSERT_TRUE(item("textField")->hasActiveFocus());
    for (char c : std::string("m0p+-=")) QTest::keyClick(window_.get(), c);
    // (Enter in the field sends the text: see the test of the actions.)
    for (auto key : {Qt::Key_Left, Qt::Key_Right, Qt::Key_Home, Qt::Key_Backspace, Qt::Key_Escape})
        QTest::keyClick(window_.get(), key);
    EXPECT_EQ(view_->textToSend(), QStringLiteral("m0p+-="));

    click("remoteTab");
    ASSERT_TRUE(panelSettled(true));
    EXPECT_FALSE(item("textField")->hasActiveFocus()) << "the panel takes the keyboard";
    struct Press {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int code;
    } presses[] = {
        {Qt::Key_Up, {}, 19},        {Qt::Key_Down, {}, 20},        {Qt::Key_Left, {}, 21},
        {Qt::Key_Right, {}, 22},     {Qt::Key_Return, {}, 23},      {Qt::Key_Enter, Qt::KeypadModifier, 23},
        {Qt::Key_Backspace, {}, 4},  {Qt::Key_Home, {}, 3},
        {Qt::Key_M, {}, 82},         {Qt::Key_P, {}, 26},           {Qt::Key_Plus, Qt::ShiftModifier, 24},
        {Qt::Key_Minus, {}, 25},     {Qt::Key_0, {}, 164},
    };
    for (const auto& press : presses) {
        SCOPED_TRACE(press.code);
        const size_t keysBefore = box->events("key").size();
        QTest::keyClick(window_.get(), press.key, press.modifiers);
        // A key that gives a long press when held sends its tap once its release has settled,
        // on the UI thread: the wait keeps that thread's events going.
        ASSERT_TRUE(waitUntil([&] { return box->events("key").size() > keysBefore; }, 5s)) << "waited for the key event";
        EXPECT_EQ(box->events("key").back()["code"], press.code);
    }
    // Keys held with Ctrl are not the remote's.
    const size_t before = box->eventCount();
    QTest::keyClick(window_.get(), Qt::Key_M, Qt::ControlModifier);
    EXPECT_TRUE(view_->showingRemote());
    EXPECT_EQ(view_->textToSend(), QStringLiteral("m0p+-=")) << "nothing typed reached the field";

    // Escape closes the panel; it is no key of the box.
    QTest::keyClick(window_.get(), Qt::Key_Escape);
    ASSERT_TRUE(panelSettled(false));
    QTest::keyClick(window_.get(), Qt::Key_Down);
    QTest::keyClick(window_.get(), Qt::Key_M);
    runEventsFor(500ms);
    size_t keys = 0;
    const auto events = box->events();
    for (size_t k = before; k < events.size(); ++k) keys += events[k]["event"] == "key";
    EXPECT_EQ(keys, 0u) << "no key after the panel closed, nor for Ctrl+M";
}

// The remote's tab sits in the page's margin: it hides no row of the groups beside it, whichever
// row is at the page's middle.
TEST_F(DeviceActionsPageTest, TheRemoteTabHidesNoRow) {
    auto box = startBox();
    showPage(*box);
    auto* tab = item("remoteTab");
    ASSERT_TRUE(tab && tab->isVisible());
    const QRectF tabRect = tab->mapRectToScene(QRectF(0, 0, tab->width(), tab->height()));
    for (const char* name : {"statusSection", "actionsSection", "textSection", "helpSection"}) {
        auto* section = item(name);
        ASSERT_TRUE(section);
        const QRectF sectionRect = section->mapRectToScene(QRectF(0, 0, section->width(), section->height()));
        // The groups are drawn inset from the section's own edges.
        EXPECT_LE(tabRect.right(), sectionRect.left() + 16) << name;
    }
    EXPECT_GE(tabRect.height(), 60) << "still easy to hit";
}

}  // namespace
}  // namespace kestro::ui::device
