/*
 * Passes bytes between two linked ends without a socket: a send copies its buffers into one piece
 * and puts it in the other end's queue, and a receive takes from its own queue. Each wait is a
 * one-shot that the opposite action completes, after which the waiter loops and checks the state
 * afresh. Receivers wait on their own end, and senders wait on the sending end for the peer to
 * drain.
 */
#include "adb/pipe_transport.h"

#include "adb/error.h"
#include "platform/tasks.h"

#include <algorithm>
#include <cstring>

namespace kestro::adb {

std::pair<std::shared_ptr<PipeTransport>, std::shared_ptr<PipeTransport>> PipeTransport::pair(size_t capacity) {
    auto a = std::shared_ptr<PipeTransport>(new PipeTransport(capacity));
    auto b = std::shared_ptr<PipeTransport>(new PipeTransport(capacity));
    // The links are weak, so the two ends do not keep each other alive.
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
}

asio::awaitable<size_t> PipeTransport::receive(std::span<uint8_t> into) {
    auto self = shared_from_this();
    for (;;) {
        if (closed_) throw platform::cancellationError();
        // Queued pieces come before the peer's error or end, so bytes sent before a break are
        // still delivered.
        if (!inbox_.empty()) break;
        if (peerError_) throw ADBError::connectionFailed(*peerError_);
        if (peerEnded_) co_return 0;
        receiver_ = platform::OneShot<void>::make();
        // The local copy keeps the one-shot alive, because wakeReceiver() empties receiver_ before
        // completing it.
        auto woken = receiver_;
        co_await woken->wait();
    }
    auto& piece = inbox_.front();
    size_t n = std::min(into.size(), piece.size());
    std::memcpy(into.data(), piece.data(), n);
    if (n == piece.size()) inbox_.pop_front();
    else piece.erase(piece.begin(), piece.begin() + static_cast<ptrdiff_t>(n));
    unreceived_ -= n;
    if (auto peer = peer_.lock()) peer->wakeSenders();
    co_return n;
}

asio::awaitable<void> PipeTransport::send(std::vector<asio::const_buffer> buffers, std::shared_ptr<const void> keepAlive) {
    auto self = shared_from_this();
    std::vector<uint8_t> piece;
    piece.reserve(asio::buffer_size(buffers));
    for (const auto& b : buffers) {
        auto bytes = static_cast<const uint8_t*>(b.data());
        piece.insert(piece.end(), bytes, bytes + b.size());
    }
    for (;;) {
        if (closed_) throw ADBError::connectionFailed("Socket is not connected");
        auto peer = peer_.lock();
        if (!peer || peer->closed_) throw ADBError::connectionFailed("Broken pipe");
        // Only the bytes already queued count, so a piece goes in whole: with capacity 100 and 99
        // unreceived, a piece of 50 brings it to 149.
        if (peer->unreceived_ < capacity_) {
            peer->arrive(std::move(piece));
            co_return;
        }
        auto room = platform::OneShot<void>::make();
        senders_.push_back(room);
        co_await room->wait();
    }
}

void PipeTransport::arrive(std::vector<uint8_t> piece) {
    // An empty piece would make receive() return 0, which reads as the end of the stream.
    if (piece.empty()) return;
    unreceived_ += piece.size();
    inbox_.push_back(std::move(piece));
    wakeReceiver();
}

void PipeTransport::wakeReceiver() {
    if (auto receiver = std::exchange(receiver_, nullptr)) receiver->succeed();
}

void PipeTransport::wakeSenders() {
    // The list is emptied first, so a sender that finds no room again queues in a fresh one.
    auto senders = std::move(senders_);
    senders_.clear();
    for (auto& sender : senders) sender->succeed();
}

void PipeTransport::close() {
    if (closed_) return;
    closed_ = true;
    // Drops only what this end had not received; pieces already sent stay in the peer's inbox.
    inbox_.clear();
    unreceived_ = 0;
    wakeReceiver();
    wakeSenders();
    if (auto peer = peer_.lock()) {
        peer->peerEnded_ = true;
        peer->wakeReceiver();
        peer->wakeSenders();
    }
}

void PipeTransport::breakWith(std::string text) {
    if (auto peer = peer_.lock()) {
        peer->peerError_ = std::move(text);
        peer->peerEnded_ = true;
        peer->wakeReceiver();
    }
    close();
}

}  // namespace kestro::adb
