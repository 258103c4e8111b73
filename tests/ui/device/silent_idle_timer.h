#pragma once

#include "ui/device/idle_timer.h"

namespace kestro::ui::testing {

// The display's idle timer for screens under test: it remembers the setting and touches no
// desktop service.
class SilentIdleTimer final : public device::IdleTimer {
public:
    void setIdleTimerDisabled(bool disabled) override { disabled_ = disabled; }
    bool isIdleTimerDisabled() const override { return disabled_; }

private:
    bool disabled_ = false;
};

}  // namespace kestro::ui::testing
