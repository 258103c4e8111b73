#pragma once

#include "adb/error.h"
#include "platform/oneshot.h"
#include "platform/tasks.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace kestro::adb {

// The one-shot state of one withTimeout run: whichever of the operation, the deadline and the
// caller's cancellation finishes first decides, exactly once.
template <class T>
class TimeoutRace {
public:
    using Handle = std::shared_ptr<platform::OneShot<T>>;
    using Value = typename platform::OneShot<T>::Value;
    using Outcome = std::variant<Value, std::exception_ptr>;

    void setContinuation(Handle handle) {
        std::optional<Outcome> outcome;
        {
            std::lock_guard lock(mutex_);
            if (!pending_) {
                continuation_ = std::move(handle);
                return;
            }
            outcome = std::move(pending_);
            pending_.reset();
        }
        complete(*handle, std::move(*outcome));
    }

    // Returns true when this call decided the race.
    bool finish(Outcome outcome) {
        Handle handle;
        {
            std::lock_guard lock(mutex_);
            if (done_) return false;
            done_ = true;
            if (!continuation_) {
                pending_ = std::move(outcome);
                return true;
            }
            handle = std::move(continuation_);
        }
        complete(*handle, std::move(outcome));
        return true;
    }

    void setWork(platform::Task work) {
        std::lock_guard lock(mutex_);
        work_ = std::move(work);
    }
    platform::Task work() {
        std::lock_guard lock(mutex_);
        return work_;
    }

private:
    static void complete(platform::OneShot<T>& handle, Outcome outcome) {
        if (outcome.index() == 1) {
            handle.fail(std::get<1>(outcome));
        } else if constexpr (std::is_void_v<T>) {
            handle.succeed();
        } else {
            handle.succeed(std::move(std::get<0>(outcome)));
        }
    }

    std::mutex mutex_;
    Handle continuation_;
    std::optional<Outcome> pending_;
    bool done_ = false;
    platform::Task work_;
};

// Runs `operation` as a task of its own against a deadline of `seconds`. The caller gets the
// operation's value or error, ADBError::timeout() at the deadline, or the cancellation error when
// it is cancelled itself. The operation is not stopped by losing: it runs to its end and its result
// is dropped, so callers pass an `onTimeout` that unblocks whatever the operation waits on. On a
// timeout or cancellation the caller is resumed before the operation is cancelled and before
// `onTimeout` runs; `onTimeout` runs at most once. When the operation wins, the timer still sleeps
// out its time and then does nothing.
template <class T>
asio::awaitable<T> withTimeout(double seconds, std::function<void()> onTimeout,
                               std::function<asio::awaitable<T>()> operation) {
    auto executor = co_await asio::this_coro::executor;
    auto race = std::make_shared<TimeoutRace<T>>();
    auto timeoutDelay = platform::toNanoseconds(seconds);  // rejects bad deadlines before anything starts

    auto loseTo = [race, onTimeout](std::exception_ptr reason) {
        if (!race->finish(reason)) return;
        race->work().cancel();
        if (onTimeout) onTimeout();
    };
    auto onCancel = [loseTo] { loseTo(std::make_exception_ptr(platform::cancellationError())); };

    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) onCancel();

    auto handle = platform::OneShot<T>::make();
    race->setContinuation(handle);

    race->setWork(platform::spawn(executor, operation(), [race](std::exception_ptr error, auto... value) {
        if (error) race->finish(error);
        else if constexpr (std::is_void_v<T>) race->finish(typename TimeoutRace<T>::Value{});
        else race->finish(typename TimeoutRace<T>::Value(std::move(value)...));
    }));

    platform::spawnDetached(executor, [](std::chrono::nanoseconds delay, auto loseTo) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        std::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        loseTo(std::make_exception_ptr(ADBError::timeout()));
    }(timeoutDelay, loseTo));

    co_return co_await handle->waitWithHook(onCancel);
}

}  // namespace kestro::adb
