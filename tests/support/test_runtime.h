#pragma once

#include "platform/runtime.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace kestro::testing {

// Runs a coroutine on the runtime's network thread and waits for it, failing the test's call
// with an exception if it does not end within the limit.
template <class T>
T runOn(platform::Runtime& runtime, asio::awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    platform::spawn(runtime.executor(), std::move(work), [promise](std::exception_ptr error, auto... value) {
        if (error) promise->set_exception(error);
        else if constexpr (sizeof...(value) == 0) promise->set_value();
        else promise->set_value(std::move(value)...);
    });
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
    return future.get();
}

}  // namespace kestro::testing
