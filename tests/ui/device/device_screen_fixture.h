#pragma once

// The set-up shared by the tests of the device screen: a key and a store in a scratch folder of the
// test's own, shortened durations, virtual boxes on a network thread of their own, the screen's
// connections on another, as in the application, and for the page tests the QML page in a window.

#include "ui/device/device_detail_view.h"

#include "adb/client_key.h"
#include "adb/connection.h"
#include "keys/key_manager.h"
#include "platform/durations.h"
#include "platform/runtime.h"
#include "platform/settings.h"
#include "store/device_store.h"
#include "tvbox/box.h"
#include "ui/link/adb_device_link.h"
#include "ui/remote/icons.h"
#include "ui/remote/remote_control_view.h"

#include "ui_test_support.h"

#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestro::ui::testing {

class DeviceScreenFixture : public ::testing::Test {
protected:
    // `folder` names the scratch folder; `windDown` is how long the closed connections and the
    // screen's probes may take to finish before the network threads stop, so that they abandon
    // nothing half-way; the threads stop as soon as no work is left.
    DeviceScreenFixture(const char* folder, const platform::Durations& durations,
                        std::chrono::duration<double> windDown = {})
        : dir_(makeTempDir(folder)),
          keyManager_(platform::Settings(dir_ / "key.json"), dir_ / "adbkey.p8"),
          key_(adb::clientKeyFrom(keyManager_)),
          store_(platform::Settings(dir_ / "defaults.json")),
          windDown_(windDown) {
        keyManager_.privateKey();  // made now, not inside a timed handshake
        platform::setDurationsForTesting(durations);
    }

    ~DeviceScreenFixture() override {
        platform::setDurationsForTesting({});
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Stops the screen and the network threads while every member of the test is still there: the
    // screen's context points at some of them. A page test closes its window first.
    void TearDown() override {
        view_.reset();
        for (auto& box : boxes_) box->stop();
        // A task still suspended inside a connection when the network thread stops is never
        // resumed, and it would keep itself and the connection alive for good.
        EXPECT_TRUE(waitUntil([this] {
            return std::ranges::all_of(connections_, [](const auto& connection) { return connection.expired(); });
        })) << "a task still holds a connection of the screen";
        // The screen's side first, while the boxes can still answer its last words.
        auto began = std::chrono::steady_clock::now();
        runtime_.finish(windDown_);
        boxRuntime_.finish(windDown_ - (std::chrono::steady_clock::now() - began));
    }

    // Makes `view` the screen under test and notes every connection that it opens.
    device::DeviceDetailView& setView(std::unique_ptr<device::DeviceDetailView> view) {
        view_ = std::move(view);
        QObject::connect(view_.get(), &device::DeviceDetailView::connectionChanged, [this] {
            if (auto connection = view_->connection())
                connections_.push_back(std::static_pointer_cast<link::AdbDeviceLink>(connection)->connection());
        });
        return *view_;
    }

    // A box named "客厅电视" on a free port of 127.0.0.1, as `adjust` changes it.
    std::shared_ptr<tvbox::Box> startBox(const std::function<void(tvbox::BoxConfig&)>& adjust = {}) {
        tvbox::BoxConfig config;
        config.port = 0;
        config.model = "客厅电视";
        if (adjust) adjust(config);
        auto box = tvbox::Box::start(boxRuntime_.executor(), config);
        boxes_.push_back(box);
        return box;
    }

    static std::string hostOf(const tvbox::Box& box) { return "127.0.0.1:" + std::to_string(box.port()); }

    // A screen's context on the test's network thread, store, key and background tasks; the
    // desktop services stay the application's unless the test sets its own.
    device::DeviceScreenContext screenContext() {
        device::DeviceScreenContext context;
        context.executor = runtime_.executor();
        context.links = link::adbDeviceLinks(runtime_.executor(), key_);
        context.store = &store_;
        context.backgroundTasks = &backgroundTasks_;
        return context;
    }

    std::filesystem::path dir_;
    keys::ADBKeyManager keyManager_;
    std::shared_ptr<adb::ClientKey> key_;
    store::DeviceStore store_;
    device::BackgroundTasks backgroundTasks_;
    platform::Runtime runtime_;
    platform::Runtime boxRuntime_;
    std::vector<std::shared_ptr<tvbox::Box>> boxes_;
    std::unique_ptr<device::DeviceDetailView> view_;

private:
    std::vector<std::weak_ptr<adb::ADBConnection>> connections_;
    std::chrono::duration<double> windDown_;
};

// The device page as QML draws it for view_, in a window the size of a phone's screen.
class DevicePageFixture : public DeviceScreenFixture {
protected:
    using DeviceScreenFixture::DeviceScreenFixture;

    static void SetUpTestSuite() {
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        remote::installApplicationFonts();
        remote::registerRemoteQmlTypes();
        device::registerDeviceQmlTypes();
    }

    // The window goes before the view model that its page binds to.
    void TearDown() override {
        window_.reset();
        DeviceScreenFixture::TearDown();
    }

    void showWindow() {
        window_ = std::make_unique<QQuickView>();
        window_->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        window_->setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue(view_.get())}});
        window_->setResizeMode(QQuickView::SizeRootObjectToView);
        window_->resize(390, 844);
        window_->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Kestro/Device/DeviceDetailPage.qml")));
        ASSERT_EQ(window_->status(), QQuickView::Ready) << window_->errors().value(0).toString().toStdString();
        window_->show();
    }

    std::unique_ptr<QQuickView> window_;
};

}  // namespace kestro::ui::testing
