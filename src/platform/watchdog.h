#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace kestro::platform {

// Calls `onExpiry` once when it has been armed for `seconds` without being disarmed or armed
// again. Meant for waits that happen thousands of times a second (every message, every write
// acknowledgement): arming and disarming only note the time, and at most one timer wait is
// pending however often that happens. Used on its executor's thread only.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
public:
    static std::shared_ptr<Watchdog> create(asio::any_io_executor executor, double seconds,
                                            std::function<void()> onExpiry);

    // Starts (or restarts) the countdown.
    void arm();
    // Stops the countdown; a later arm() starts a fresh one.
    void disarm() { armed_ = false; }
    // Disarms for good and drops the callback (and what it holds).
    void stop();
    bool hasExpired() const { return expired_; }

private:
    Watchdog(asio::any_io_executor executor, std::chrono::nanoseconds limit, std::function<void()> onExpiry);
    void wait();

    asio::steady_timer timer_;
    std::chrono::nanoseconds limit_;
    std::function<void()> onExpiry_;
    std::chrono::steady_clock::time_point deadline_;
    bool armed_ = false;
    bool waiting_ = false;
    bool expired_ = false;
};

}  // namespace kestro::platform
