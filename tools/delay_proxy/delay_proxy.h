#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace kestro::delayproxy {

// A TCP proxy on loopback that stands in for a network with a round-trip time: every piece of data
// it reads is held for half the round trip and then forwarded, in each direction. Pieces are
// stamped with the kernel's time of arrival and written when they fall due (never before), so the
// delay counts from when the data reached the proxy, however late the proxy got to read it. The
// delay does not limit bandwidth (the proxy keeps reading while earlier pieces wait) and the byte
// order is kept. With a rate limit, each direction also sends at most that many bits per second,
// one piece after another (see LinkPacer), as a Wi-Fi link would; a sender faster than that is
// held back once `maxQueuedBytes` wait in the proxy.
//
//     asio::io_context io;
//     auto proxy = DelayProxy::start(io.get_executor(), {listen, target, std::chrono::microseconds(2500)});
//     ... connect to 127.0.0.1:proxy->port() ...
//
// Everything runs on the executor it was started with; stop() must be called there too (or after
// the executor's loop has ended).
class DelayProxy : public std::enable_shared_from_this<DelayProxy> {
    struct Private {};

public:
    struct Options {
        asio::ip::tcp::endpoint listen;  // port 0 picks a free one
        asio::ip::tcp::endpoint target;
        std::chrono::microseconds oneWayDelay{0};
        uint64_t rateBitsPerSecond = 0;              // in each direction; 0: no limit
        size_t maxQueuedBytes = 16 * 1024 * 1024;    // per direction, before reading pauses
    };

    // Binds at once, so port() is known on return. Throws std::system_error when the address
    // cannot be bound, and std::invalid_argument when either address is not loopback.
    static std::shared_ptr<DelayProxy> start(asio::any_io_executor executor, Options options);

    DelayProxy(Private, asio::any_io_executor executor, Options options);

    uint16_t port() const { return port_; }
    // Closes the listener; connections already proxied run on until either end closes.
    void stop();
    // Connections accepted so far.
    size_t acceptedCount() const { return accepted_; }

private:
    static asio::awaitable<void> acceptLoop(std::shared_ptr<DelayProxy> self);

    asio::any_io_executor executor_;
    Options options_;
    asio::ip::tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    std::atomic<size_t> accepted_ = 0;
};

}  // namespace kestro::delayproxy
