#pragma once

#include "platform/oneshot.h"
#include "ui/app/device_scanning.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace kestro::ui::app::testing {

// A scanner around a real one whose results can be held back, so that a test decides when a scan
// that has already found its boxes completes.
class GatedScanning : public DeviceScanning {
public:
    explicit GatedScanning(std::shared_ptr<DeviceScanning> inner) : inner_(std::move(inner)) {}

    asio::awaitable<std::vector<discovery::ScannedDevice>> scan(ScanRequest request) override {
        ++started_;
        auto found = co_await inner_->scan(std::move(request));
        std::shared_ptr<platform::OneShot<void>> gate;
        {
            std::lock_guard lock(mutex_);
            gate = gate_;
        }
        if (gate) {
            auto opened = gate->wait();
            co_await std::move(opened);
        }
        co_return found;
    }

    // Scans that reach the gate from now on wait for release().
    void hold() {
        std::lock_guard lock(mutex_);
        gate_ = platform::OneShot<void>::make();
    }
    void release() {
        std::shared_ptr<platform::OneShot<void>> gate;
        {
            std::lock_guard lock(mutex_);
            gate = std::move(gate_);
        }
        if (gate) gate->succeed();
    }

    int started() const { return started_; }

private:
    std::shared_ptr<DeviceScanning> inner_;
    std::mutex mutex_;
    std::shared_ptr<platform::OneShot<void>> gate_;
    std::atomic<int> started_ = 0;
};

}  // namespace kestro::ui::app::testing
