#pragma once

#include "adb/connection.h"
#include "platform/runtime.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

namespace kestro::testing {

// Starts a coroutine as a task on the runtime's network thread; the future carries its outcome.
template <class T>
std::future<T> startOn(platform::Runtime& runtime, asio::awaitable<T> work) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    platform::spawn(runtime.executor(), std::move(work), [promise](std::exception_ptr e, auto... v) {
        if (e) promise->set_exception(e);
        else if constexpr (std::is_void_v<T>) promise->set_value();
        else promise->set_value(std::move(v)...);
    });
    return future;
}

// The outcome of a started task, failing the caller with an exception if it does not end in time.
template <class T>
T awaitFuture(std::future<T>& future, std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("operation did not end in time");
    return future.get();
}

// What a task expected to fail said: its ADBError's description, or "no error" when it succeeded.
template <class T>
std::string errorText(std::future<T>& future) {
    try {
        awaitFuture(future);
    } catch (const adb::ADBError& e) {
        return e.errorDescription();
    }
    return "no error";
}

// Runs a coroutine on the network thread and waits for it.
template <class T>
T runOn(platform::Runtime& runtime, asio::awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto future = startOn(runtime, std::move(work));
    return awaitFuture(future, limit);
}

namespace detail {
inline asio::awaitable<void> disconnectNow(std::shared_ptr<adb::ADBConnection> connection) {
    connection->disconnect();
    co_return;
}
}  // namespace detail

// Tears a connection down on the network thread and returns once that has happened (disconnect()
// called from another thread only hands the teardown over).
inline void disconnectOn(platform::Runtime& runtime, std::shared_ptr<adb::ADBConnection> connection) {
    runtime.runSync(detail::disconnectNow(std::move(connection)));
}

// Closes a connection on the network thread and returns once every task of the connection has
// ended, so that nothing is left suspended, holding it, when the runtime stops.
inline void closeOn(platform::Runtime& runtime, std::shared_ptr<adb::ADBConnection> connection) {
    runtime.runSync(connection->close());
}

}  // namespace kestro::testing
