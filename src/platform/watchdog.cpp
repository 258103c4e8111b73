#include "platform/watchdog.h"

#include "platform/tasks.h"

namespace kestro::platform {

std::shared_ptr<Watchdog> Watchdog::create(asio::any_io_executor executor, double seconds,
                                           std::function<void()> onExpiry) {
    return std::shared_ptr<Watchdog>(new Watchdog(std::move(executor), toNanoseconds(seconds), std::move(onExpiry)));
}

Watchdog::Watchdog(asio::any_io_executor executor, std::chrono::nanoseconds limit, std::function<void()> onExpiry)
    : timer_(std::move(executor)), limit_(limit), onExpiry_(std::move(onExpiry)) {}

void Watchdog::arm() {
    if (expired_ || !onExpiry_) return;
    armed_ = true;
    deadline_ = std::chrono::steady_clock::now() + limit_;
    // A wait already pending ends at an earlier deadline and then waits again for this one.
    if (!waiting_) wait();
}

void Watchdog::stop() {
    armed_ = false;
    onExpiry_ = nullptr;
    timer_.cancel();
}

void Watchdog::wait() {
    waiting_ = true;
    timer_.expires_at(deadline_);
    // The pending wait keeps the watchdog alive, so its owner may let go of it at any time.
    timer_.async_wait([self = shared_from_this()](std::error_code) {
        self->waiting_ = false;
        if (!self->armed_ || !self->onExpiry_) return;
        if (std::chrono::steady_clock::now() < self->deadline_) return self->wait();
        self->armed_ = false;
        self->expired_ = true;
        auto onExpiry = std::move(self->onExpiry_);
        onExpiry();
    });
}

}  // namespace kestro::platform
