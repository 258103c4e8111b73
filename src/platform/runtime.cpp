#include "platform/runtime.h"

#include "platform/thread_beside.h"

namespace kestro::platform {

Runtime::Runtime() : guard_(io_.get_executor()) {}

Runtime::~Runtime() { stop(); }

void Runtime::startThread() {
    std::call_once(started_, [this] {
        // Beside the caller, which usually goes on with work of its own (reading the key, readying
        // the signature) while the network thread connects.
        thread_ = startBeside([this] {
            threadId_ = std::this_thread::get_id();  // before any handler asks
            io_.run();
            ranOut_.set_value();
        });
    });
}

void Runtime::stop() {
    std::call_once(started_, [] {});
    guard_.reset();
    io_.stop();
    if (thread_.joinable() && !isNetworkThread()) thread_.join();
}

bool Runtime::finish(std::chrono::duration<double> limit) {
    bool started = true;
    std::call_once(started_, [&started] { started = false; });
    if (!started) return true;
    guard_.reset();
    auto ranOut = loopReturned_.wait_for(limit) == std::future_status::ready;
    stop();
    return ranOut;
}

}  // namespace kestro::platform
