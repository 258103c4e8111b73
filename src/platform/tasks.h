#pragma once

#include "platform/oneshot.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace kestro::platform {

// The error a cancelled wait or sleep ends with.
inline std::system_error cancellationError() {
    return std::system_error(asio::error::operation_aborted, "cancelled");
}
bool isCancellation(const std::exception_ptr& error);

// Converts seconds to the whole nanoseconds a sleep or deadline waits. Negative, NaN or values
// beyond the unsigned 64-bit nanosecond range are caller errors.
std::chrono::nanoseconds toNanoseconds(double seconds);

// True when the calling coroutine has been cancelled.
asio::awaitable<bool> isCancelled();

// Sleeps; ends early with cancellationError() when the calling coroutine is or gets cancelled.
asio::awaitable<void> sleepFor(double seconds);

// Handle of a task started with spawn(): cancelling only marks the task (its pending
// cancellable operation ends with operation_aborted); code that does not look runs on.
class Task {
public:
    Task() = default;
    void cancel() const;  // safe from any thread
    explicit operator bool() const { return state_ != nullptr; }

private:
    template <class T, class H>
    friend Task spawn(asio::any_io_executor, asio::awaitable<T>, H);
    struct State {
        asio::any_io_executor executor;
        asio::cancellation_signal signal;
    };
    std::shared_ptr<State> state_;
};

// Starts a detached task on the executor; `completion(std::exception_ptr[, T])` runs on the
// executor when the task ends.
namespace detail {
// Tasks follow one cancellation model: cancelling marks the task and cuts short the operation it
// is suspended in, if that operation reacts (sleeps, TaskGroup waits, cancellation hooks); later
// awaits are not failed wholesale, so code that does not look at the mark runs on.
template <class T>
asio::awaitable<T> markOnlyCancellation(asio::awaitable<T> work) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await std::move(work);
}
}  // namespace detail

template <class T, class H>
Task spawn(asio::any_io_executor executor, asio::awaitable<T> work, H completion) {
    Task task;
    task.state_ = std::make_shared<Task::State>();
    task.state_->executor = executor;
    auto state = task.state_;
    asio::co_spawn(executor, detail::markOnlyCancellation(std::move(work)),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state, completion = std::move(completion)](auto&&... args) mutable {
                                                    completion(std::forward<decltype(args)>(args)...);
                                                }));
    return task;
}

inline Task spawnDetached(asio::any_io_executor executor, asio::awaitable<void> work) {
    return spawn(executor, std::move(work), [](std::exception_ptr) {});
}

// Runs `work` as a task of its own and waits for it. When the caller is cancelled while waiting,
// `hook` runs (and `work` itself is not cancelled: the hook must make it end). This is the
// cancellation hook of a task, for waits that otherwise do not react to cancellation.
template <class T>
asio::awaitable<T> withCancellationHook(asio::awaitable<T> work, std::function<void()> hook) {
    auto executor = co_await asio::this_coro::executor;
    auto result = OneShot<T>::make();
    asio::co_spawn(executor, detail::markOnlyCancellation(std::move(work)), [result](std::exception_ptr error, auto... value) {
        if (error) result->fail(error);
        else result->succeed(std::move(value)...);
    });
    if (co_await isCancelled()) hook();
    // (Named first: g++ 12 destroys lambda temporaries inside co_await operands twice.)
    auto waitForWork = result->waitWithHook(std::move(hook));
    co_return co_await std::move(waitForWork);
}

// The outcome of one child of a TaskGroup.
template <class T>
struct TaskResult {
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct TaskResult<void> {
    std::exception_ptr error;
};

// Children that run concurrently; results are taken in the order in which the children finish.
// A cancelled caller of next() cancels every child.
template <class T>
class TaskGroup {
public:
    explicit TaskGroup(asio::any_io_executor executor) : state_(std::make_shared<State>()) {
        state_->executor = executor;
    }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void add(asio::awaitable<T> child) {
        auto state = state_;
        state->running++;
        state->tasks.push_back(spawn(state->executor, std::move(child), [state](std::exception_ptr e, auto... v) {
            TaskResult<T> r;
            if constexpr (!std::is_void_v<T>) {
                if (!e) r.value = std::move(v...);
            }
            r.error = e;
            state->finished.push_back(std::move(r));
            state->running--;
            if (auto waiter = std::exchange(state->waiter, nullptr)) waiter->succeed();
        }));
    }

    // The next child to finish, or nothing when every child's result has been taken.
    asio::awaitable<std::optional<TaskResult<T>>> next() {
        auto state = state_;
        while (state->finished.empty()) {
            if (state->running == 0) co_return std::nullopt;
            state->waiter = OneShot<void>::make();
            auto waiter = state->waiter;
            auto waitForChild = waiter->waitWithHook([state] { cancelAllOf(*state); });
            co_await std::move(waitForChild);
        }
        auto r = std::move(state->finished.front());
        state->finished.pop_front();
        co_return r;
    }

    void cancelAll() { cancelAllOf(*state_); }

    // Waits until every child has ended, discarding what they yield or raise.
    asio::awaitable<void> waitAll() {
        for (;;) {
            auto result = co_await next();
            if (!result) co_return;
        }
    }

private:
    struct State {
        asio::any_io_executor executor;
        std::vector<Task> tasks;
        std::deque<TaskResult<T>> finished;
        int running = 0;
        std::shared_ptr<OneShot<void>> waiter;
    };
    static void cancelAllOf(State& state) {
        for (auto& t : state.tasks) t.cancel();
    }
    std::shared_ptr<State> state_;
};

}  // namespace kestro::platform
