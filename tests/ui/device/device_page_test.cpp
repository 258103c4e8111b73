#include "ui/device/device_detail_view.h"

#include "platform/durations.h"
#include "tvbox/box.h"

#include "device_screen_fixture.h"

#include <QMetaObject>
#include <QQuickItem>
#include <QQuickView>

#include <gtest/gtest.h>

namespace kestro::ui::device {
namespace {
using testing::waitUntil;

platform::Durations devicePageDurations() {
    platform::Durations durations;
    durations.handshakeScreen = 1.5;
    durations.reconnectDelay = 0.1;
    return durations;
}

// The device page as QML draws it for a view model in each connection state: which of the
// spinner, the state word and the bar button are shown, and which line tells the user why.
class DevicePageTest : public testing::DevicePageFixture {
protected:
    DevicePageTest() : DevicePageFixture("kestro-device-page", devicePageDurations()) {}

    std::shared_ptr<tvbox::Box> startBox(tvbox::AuthPolicy auth, double promptDelay = 0) {
        return DevicePageFixture::startBox([&](tvbox::BoxConfig& config) {
            config.model = "客厅电视 <b>X</b>";
            config.auth = auth;
            config.promptDelaySeconds = promptDelay;
        });
    }

    void showPage(const tvbox::Box& box) {
        setView(std::make_unique<DeviceDetailView>(store::TVDevice{hostOf(box), "Living room", std::nullopt},
                                                   screenContext()));
        showWindow();
    }

    QQuickItem* item(const char* name) const {
        auto* found = window_->rootObject()->findChild<QQuickItem*>(QString::fromUtf8(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString text(const char* name) const { return item(name)->property("text").toString(); }
    bool shown(const char* name) const { return item(name)->isVisible(); }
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
    EXPECT_EQ(text("statusLine"), QStringLiteral("已断开连接")) << "never 未连接 beside 已连接到 …";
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
