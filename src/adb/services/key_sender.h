#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>

namespace kestro::adb {

class ADBConnection;

// How long a key is held.
enum class KeyPress { tap, longPress };

// Sends the remote-control key presses of one connection, in the order they were made, none lost
// and none doubled. On most boxes every `input` run starts a Java VM that takes a good part of a
// second, so presses are not sent one command each (several would run at once and finish in any
// order): while a run is under way, new presses wait, and the next run sends every waiting tap in
// one `input keyevent C1 C2 …`. A long press goes alone as `input keyevent --longpress CODE`.
//
// Everything a sender sends runs as work of its connection, so closing the connection ends it.
class KeySender : public std::enable_shared_from_this<KeySender> {
public:
    // Called once per press with nothing, or with the error of the run that carried it; on the
    // network thread.
    using Done = std::function<void(std::exception_ptr)>;

    static std::shared_ptr<KeySender> create(std::shared_ptr<ADBConnection> connection);

    // Queues a press and returns at once; safe from any thread. Presses made from one thread are
    // sent in the order of these calls.
    void press(int keyCode, KeyPress kind = KeyPress::tap, Done done = nullptr);
    // Sends a press and waits for the run that carried it; fails with that run's error. Called on
    // the network thread.
    asio::awaitable<void> send(int keyCode, KeyPress kind = KeyPress::tap);
    // Presses made and not yet answered by the box; safe from any thread.
    size_t waiting() const { return waiting_; }

    // The most codes one run carries; more waiting presses go in the run after.
    static constexpr size_t kMaxKeysPerRun = 32;

private:
    struct Press {
        int code;
        KeyPress kind;
        Done done;
    };
    explicit KeySender(std::shared_ptr<ADBConnection> connection);
    void enqueue(Press press);
    asio::awaitable<void> sendWaiting();

    std::weak_ptr<ADBConnection> connection_;
    asio::any_io_executor executor_;
    // Touched on the network thread only.
    std::deque<Press> queue_;
    bool sending_ = false;
    std::atomic<size_t> waiting_ = 0;
};

}  // namespace kestro::adb
