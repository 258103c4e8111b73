#include "platform/runtime.h"

namespace kestro::platform {

Runtime::Runtime() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    guard_.reset();
    io_.stop();
    if (thread_.joinable() && !isNetworkThread()) thread_.join();
}

}  // namespace kestro::platform
