#pragma once

#include <functional>
#include <thread>

namespace kestro::platform {

// Starts `body` on a new thread placed on another processor than the calling thread's, where the
// caller may use another one. Linux often queues a new thread on the processor of the thread that
// started it, behind that thread, until it sleeps: a thread meant to work while its starter goes
// on (the network thread while the command reads its key, one half of a signature while the
// caller computes the other) would only wait there. Once it runs, the new thread may use every
// processor the caller may. Throws std::system_error when no thread can be started.
std::thread startBeside(std::function<void()> body);

}  // namespace kestro::platform
