#pragma once

#include "platform/oneshot.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>

namespace kestro::cli {

// At most `limit` transfers at once across every box of a command (--jobs): a step that moves a
// file waits for a slot, and a slot given back goes to the step that has waited longest. Used on
// the network thread only.
class TransferSlots {
public:
    explicit TransferSlots(size_t limit) : limit_(limit == 0 ? 1 : limit) {}

    // Waits for a slot; true when one was given, false when the slots were stopped (then nothing
    // is held).
    asio::awaitable<bool> acquire();
    // Gives back a slot that acquire() gave.
    void release();
    // Wakes every waiting step with false; later acquire() calls get false at once.
    void stop();

    size_t inUse() const { return inUse_; }

private:
    size_t limit_;
    size_t inUse_ = 0;
    bool stopped_ = false;
    std::deque<std::shared_ptr<platform::OneShot<bool>>> waiting_;
};

}  // namespace kestro::cli
