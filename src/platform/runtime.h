#pragma once

#include <asio/any_io_executor.hpp>
#include "platform/tasks.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>

#include <exception>
#include <future>
#include <thread>
#include <type_traits>

namespace kestro::platform {

// The network thread: one io_context on one thread. Every connection, stream, scan and shell runs
// on it; other threads hand work over with spawn() or runSync().
class Runtime {
public:
    Runtime();
    ~Runtime();  // stops and joins the thread
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    bool isNetworkThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Stops the loop and joins the thread. Pending work is abandoned. Safe to call twice.
    void stop();

    // Runs a coroutine on the network thread and blocks the calling thread until it ends.
    // Must not be called from the network thread itself.
    template <class T>
    T runSync(asio::awaitable<T> work) {
        std::promise<T> promise;
        auto future = promise.get_future();
        asio::co_spawn(io_, detail::markOnlyCancellation(std::move(work)), [&promise](std::exception_ptr e, auto... value) {
            if (e) promise.set_exception(e);
            else if constexpr (sizeof...(value) == 0) promise.set_value();
            else promise.set_value(std::move(value)...);
        });
        return future.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace kestro::platform
