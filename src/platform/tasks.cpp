/*
 * Cancellation here is a mark that code must look at: Task::cancel() posts the signal to the
 * task's executor, and sleepFor() turns the mark into an operation_aborted error, which
 * isCancellation() recognises.
 */
#include "platform/tasks.h"

#include <asio/post.hpp>

#include <cmath>

namespace kestro::platform {

bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::chrono::nanoseconds toNanoseconds(double seconds) {
    // Written as a negation so that NaN, which fails every comparison, is rejected too. The upper
    // bound becomes 2^63 as a double, so the cast below cannot overflow; 1.5 gives 1500000000.
    if (!(seconds >= 0) || seconds * 1e9 >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
        throw std::invalid_argument("duration out of range");
    }
    return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

asio::awaitable<bool> isCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> sleepFor(double seconds) {
    // In a task from spawn(), an earlier mark does not fail later awaits, so without this check
    // the timer would run its full time.
    if (co_await isCancelled()) throw cancellationError();
    asio::steady_timer timer(co_await asio::this_coro::executor, toNanoseconds(seconds));
    co_await timer.async_wait(asio::use_awaitable);
}

void Task::cancel() const {
    if (!state_) return;
    // The signal belongs to the executor's thread; emitting from elsewhere would race with the
    // operation that installs its handler.
    asio::post(state_->executor, [state = state_] { state->signal.emit(asio::cancellation_type::all); });
}

}  // namespace kestro::platform
