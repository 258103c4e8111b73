#include "ui/device/device_detail_view.h"

#include "adb/client_key.h"
#include "keys/key_manager.h"
#include "platform/durations.h"
#include "platform/runtime.h"
#include "tvbox/box.h"
#include "ui/remote/icons.h"
#include "ui/remote/remote_control_view.h"

#include "ui_test_support.h"

#include <QMetaObject>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>

#include <gtest/gtest.h>

namespace kestro::ui::device {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::waitUntil;

// The device page as QML draws it for a view model in each connection state: which of the
// spinner, the state word and the bar button are shown, and which line tells the user why.
class DevicePageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        remote::installApplicationFonts();
        remote::registerRemoteQmlTypes();
        registerDeviceQmlTypes();
    }

    DevicePageTest()
        : dir_(testing::makeTempDir("kestro-device-page")),
          keyManager_(platform::Settings(dir_ / "key.json"), dir_ / "adbkey.p8"),
          store_(platform::Settings(dir_ / "defaults.json")) {
        keyManager_.privateKey();
        platform::Durations durations;
        durations.handshakeScreen = 1.5;
        durations.reconnectDelay = 0.1;
        platform::setDurationsForTesting(durations);
    }
    ~DevicePageTest() override {
        window_.reset();
        view_.reset();
        for (auto& box : boxes_) box->stop();
        boxRuntime_.stop();
        runtime_.stop();
        platform::setDurationsForTesting({});
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::shared_ptr<tvbox::Box> startBox(tvbox::AuthPolicy auth, double promptDelay = 0) {
        tvbox::BoxConfig config;
        config.port = 0;
        config.model = "客厅电视 <b>X</b>";
        config.auth = auth;
        config.promptDelaySeconds = promptDelay;
        auto box = tvbox::Box::start(boxRuntime_.executor(), config);
        boxes_.push_back(box);
        return box;
    }

    void showPage(const tvbox::Box& box) {
        DeviceScreenContext context{runtime_.executor(), &store_, adb::clientKeyFrom(keyManager_), &backgroundTasks_};
        view_ = std::make_unique<DeviceDetailView>(
            store::TVDevice{"127.0.0.1:" + std::to_string(box.port()), "Living room", std::nullopt}, context);
        window_ = std::make_unique<QQuickView>();
        window_->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        window_->setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue(view_.get())}});
        window_->setResizeMode(QQuickView::SizeRootObjectToView);
        window_->resize(390, 844);
        window_->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Kestro/Device/DeviceDetailPage.qml")));
        ASSERT_EQ(window_->status(), QQuickView::Ready) << window_->errors().value(0).toString().toStdString();
        window_->show();
    }

    QQuickItem* item(const char* name) const {
        auto* found = window_->rootObject()->findChild<QQuickItem*>(QString::fromUtf8(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString text(const char* name) const { return item(name)->property("text").toString(); }
    bool shown(const char* name) const { return item(name)->isVisible(); }

    fs::path dir_;
    keys::ADBKeyManager keyManager_;
    store::DeviceStore store_;
    BackgroundTasks backgroundTasks_;
    platform::Runtime runtime_;
    platform::Runtime boxRuntime_;
    std::vector<std::shared_ptr<tvbox::Box>> boxes_;
    std::unique_ptr<DeviceDetailView> view_;
    std::unique_ptr<QQuickView> window_;
};

TEST_F(DevicePageTest, ShowsEachConnectionStateAndItsButton) {
    testing::QtWarningCollector warnings;
    auto box = startBox(tvbox::AuthPolicy::prompt, 0.5);
    showPage(*box);
    view_->appear();

    // Connecting: a spinner instead of the state word and no bar button.
    EXPECT_TRUE(shown("statusSpinner"));
    EXPECT_FALSE(shown("statusValue"));
    EXPECT_FALSE(shown("connectionButton"));
    EXPECT_EQ(text("statusLine"), QStringLiteral("正在连接…"));

    // Connected: the device's model shows as plain text, markup and all.
    ASSERT_TRUE(waitUntil([&] { return view_->isConnected(); })) << "waited for the handshake";
    EXPECT_FALSE(shown("statusSpinner"));
    EXPECT_EQ(text("statusValue"), QStringLiteral("已连接"));
    EXPECT_EQ(text("statusLine"), QStringLiteral("已连接到 客厅电视 <b>X</b>"));
    EXPECT_EQ(item("statusLine")->property("textFormat").toInt(), 0 /* Text.PlainText */);
    EXPECT_TRUE(shown("connectionButton"));
    EXPECT_EQ(text("connectionButton"), QStringLiteral("断开"));

    // "断开" closes the connection; the button offers "重连".
    QMetaObject::invokeMethod(item("connectionButton"), "clicked");
    EXPECT_TRUE(view_->userDisconnected());
    EXPECT_EQ(text("statusValue"), QStringLiteral("未连接"));
    EXPECT_EQ(text("connectionButton"), QStringLiteral("重连"));

    // Failed: the error line replaces the status line.
    box->stop();
    QMetaObject::invokeMethod(item("connectionButton"), "clicked");
    EXPECT_FALSE(shown("connectionButton")) << "no button while the attempt runs";
    ASSERT_TRUE(waitUntil([&] { return view_->hasError(); })) << "waited for the attempt to fail";
    EXPECT_EQ(text("statusLine"), view_->errorMessage());
    EXPECT_EQ(text("statusValue"), QStringLiteral("未连接"));
    EXPECT_EQ(text("connectionButton"), QStringLiteral("重连"));

    EXPECT_TRUE(warnings.warnings().isEmpty()) << warnings.warnings().join('\n').toStdString();
}

}  // namespace
}  // namespace kestro::ui::device
