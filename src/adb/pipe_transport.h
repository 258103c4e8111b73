#pragma once

#include "adb/transport.h"
#include "platform/oneshot.h"

#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace kestro::adb {

// One end of an in-memory byte channel. What one end sends, the other receives in exactly the
// pieces it was sent in (a receive into a smaller buffer takes the front of a piece and leaves the
// rest for the next receive), so a test decides every split of the byte stream itself. Both ends
// are used on one thread.
class PipeTransport final : public Transport, public std::enable_shared_from_this<PipeTransport> {
public:
    // Two connected ends. A send waits while the other end holds `capacity` bytes or more that
    // it has not received yet, as a full socket buffer holds a sender back.
    static std::pair<std::shared_ptr<PipeTransport>, std::shared_ptr<PipeTransport>> pair(size_t capacity = size_t{1} << 20);

    asio::awaitable<size_t> receive(std::span<uint8_t> into) override;
    asio::awaitable<void> send(std::vector<asio::const_buffer> buffers, std::shared_ptr<const void> keepAlive) override;
    // The other end receives the end of the stream once it has received what was sent before.
    void close() override;
    // The other end's receive fails with connectionFailed(text), as after a network error.
    void breakWith(std::string text);

    // Bytes sent to this end and not yet received.
    size_t unreceived() const { return unreceived_; }
    bool isClosed() const { return closed_; }

private:
    explicit PipeTransport(size_t capacity) : capacity_(capacity) {}
    void arrive(std::vector<uint8_t> piece);
    void wakeReceiver();
    void wakeSenders();

    size_t capacity_;
    std::weak_ptr<PipeTransport> peer_;
    std::deque<std::vector<uint8_t>> inbox_;
    size_t unreceived_ = 0;
    bool peerEnded_ = false;               // no more pieces will arrive
    std::optional<std::string> peerError_; // how the stream ended, when it broke
    bool closed_ = false;
    std::shared_ptr<platform::OneShot<void>> receiver_;
    std::deque<std::shared_ptr<platform::OneShot<void>>> senders_;  // waiting for room at the peer
};

}  // namespace kestro::adb
