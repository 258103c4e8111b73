#include "cli/transfer_slots.h"

namespace kestro::cli {

asio::awaitable<bool> TransferSlots::acquire() {
    if (stopped_) co_return false;
    if (inUse_ < limit_) {
        ++inUse_;
        co_return true;
    }
    auto turn = platform::OneShot<bool>::make();
    waiting_.push_back(turn);
    co_return co_await turn->wait();
}

void TransferSlots::release() {
    // The slot passes straight to the next waiter, so a step that arrives meanwhile cannot take it.
    while (!waiting_.empty()) {
        auto next = std::move(waiting_.front());
        waiting_.pop_front();
        if (next->succeed(true)) return;
    }
    if (inUse_ > 0) --inUse_;
}

void TransferSlots::stop() {
    stopped_ = true;
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& turn : waiting) turn->succeed(false);
}

}  // namespace kestro::cli
