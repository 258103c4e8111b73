#pragma once

// The set-up shared by the tests of the application's list: virtual boxes on a loopback /24 of the
// test's own, on a network thread of their own, and a real scan of that network behind a gate.

#include "adb/client_key.h"
#include "keys/key_manager.h"
#include "platform/durations.h"
#include "platform/runtime.h"
#include "platform/settings.h"
#include "tvbox/box.h"
#include "ui/app/device_scanning.h"
#include "ui/device/background_task.h"

#include "../../support/loopback_network.h"
#include "gated_scanning.h"
#include "ui/device/ui_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kestro::ui::app::testing {

class BoxNetworkFixture : public ::testing::Test {
protected:
    BoxNetworkFixture(const char* folder, const platform::Durations& durations)
        : dir_(ui::testing::makeTempDir(folder)),
          keyManager_(platform::Settings(dir_ / "key.json"), dir_ / "adbkey.p8"),
          key_(adb::clientKeyFrom(keyManager_)),
          net_(kestro::testing::LoopbackNetwork::pick()) {
        keyManager_.privateKey();
        platform::setDurationsForTesting(durations);
        ScanSettings settings;
        settings.prefix = net_.prefix;
        settings.port = net_.port;
        scanner_ = std::make_shared<GatedScanning>(std::make_shared<LanDeviceScanning>(settings, key_));
    }

    ~BoxNetworkFixture() override {
        platform::setDurationsForTesting({});
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Stops the boxes. A test lets go of what scans and connects before, and stops its own network
    // thread after.
    void TearDown() override {
        for (auto& box : boxes_) box->stop();
        boxRuntime_.stop();
    }

    // By default the box lets anybody in without authentication, so that a scan learns its model;
    // a box that asks for authentication is listed by a scan without one.
    void startBox(int last, const std::string& model, tvbox::AuthPolicy auth = tvbox::AuthPolicy::off,
                  double promptDelay = 0) {
        tvbox::BoxConfig config;
        config.address = net_.host(last);
        config.port = net_.port;
        config.model = model;
        config.auth = auth;
        config.promptDelaySeconds = promptDelay;
        boxes_.push_back(tvbox::Box::start(boxRuntime_.executor(), config));
    }

    // The host text under which the application lists the box at 127.0.X.<last>.
    std::string hostOf(int last) const { return net_.hostAndPort(last); }

    std::filesystem::path dir_;
    keys::ADBKeyManager keyManager_;
    std::shared_ptr<adb::ClientKey> key_;
    device::BackgroundTasks backgroundTasks_;
    kestro::testing::LoopbackNetwork net_;
    platform::Runtime boxRuntime_;
    std::vector<std::shared_ptr<tvbox::Box>> boxes_;
    std::shared_ptr<GatedScanning> scanner_;
};

}  // namespace kestro::ui::app::testing
