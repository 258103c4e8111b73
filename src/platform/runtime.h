#pragma once

#include <asio/any_io_executor.hpp>
#include "platform/tasks.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace kestro::platform {

// The network thread: one io_context on one thread. Every connection, stream, scan and shell runs
// on it; other threads hand work over with spawn() or runSync(). The thread starts when work is
// first handed over, so that a command that never goes on the network does not start one.
class Runtime {
public:
    Runtime();
    ~Runtime();  // stops and joins the thread
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() {
        startThread();
        return io_.get_executor();
    }
    bool isNetworkThread() const { return std::this_thread::get_id() == threadId_.load(); }

    // Stops the loop and joins the thread. Pending work is abandoned. Safe to call twice.
    void stop();

    // Lets the loop run until no work is left (no handler, timer or operation pending), then joins
    // the thread; what is still pending after `limit` is abandoned as by stop(). True when the loop
    // ran out of work in time. Nothing can be handed over afterwards. Must not be called from the
    // network thread itself.
    bool finish(std::chrono::duration<double> limit);

    // Runs a coroutine on the network thread and blocks the calling thread until it ends.
    // Must not be called from the network thread itself.
    template <class T>
    T runSync(asio::awaitable<T> work) {
        std::promise<T> promise;
        auto future = promise.get_future();
        startThread();
        asio::co_spawn(io_, detail::markOnlyCancellation(std::move(work)), [&promise](std::exception_ptr e, auto... value) {
            if (e) promise.set_exception(e);
            else if constexpr (std::is_void_v<T>) promise.set_value();
            else promise.set_value(std::move(value)...);
        });
        return future.get();
    }

private:
    void startThread();

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::once_flag started_;  // also passed by stop(): a stopped runtime starts no thread
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
    std::promise<void> ranOut_;  // set by the thread when its loop returns
    std::shared_future<void> loopReturned_ = ranOut_.get_future().share();
};

}  // namespace kestro::platform
