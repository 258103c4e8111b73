#pragma once

#include "tvbox/lease.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace kestro::tvbox {

class FileWorkers;

// An allocator whose resize() leaves new bytes as they are: a receive buffer is always written by
// a read before anything reads it, and zeroing the two largest messages' worth for every new
// connection would cost a short connection (one key press) a few hundred microseconds of faults.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using ReceiveBytes = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

// The buffers one connection receives into, on the box's executor. The buffer in use can be
// lent out, so that a file writer on a worker thread takes the bytes of a WRTE without a copy;
// the connection then goes on in another buffer, and the lent one comes back when the last lease
// on it has ended. A few buffers at most: when all are lent, receiving waits for one to come back,
// which holds a client back when the disk is slower than the network.
class ReceiveBuffers : public std::enable_shared_from_this<ReceiveBuffers> {
    struct Private {};

public:
    static std::shared_ptr<ReceiveBuffers> create(asio::any_io_executor executor, std::shared_ptr<FileWorkers> workers,
                                                  size_t size);
    ReceiveBuffers(Private, asio::any_io_executor executor, std::shared_ptr<FileWorkers> workers, size_t size);
    ReceiveBuffers(const ReceiveBuffers&) = delete;
    ReceiveBuffers& operator=(const ReceiveBuffers&) = delete;

    ReceiveBytes& current() { return current_->bytes; }
    // A lease on the current buffer: it is not received into again until every copy has ended,
    // on whatever thread.
    Lease lend();
    bool currentLent() const { return current_->lent; }
    // Makes a buffer that is not lent the current one and copies `carry` (the bytes of the old
    // one not consumed yet) to its start. Waits while every buffer is lent; false when close()
    // ended the wait.
    asio::awaitable<bool> switchBuffer(std::span<const uint8_t> carry);
    void close();

    static constexpr size_t kMaxBuffers = 4;

private:
    struct Buffer {
        ReceiveBytes bytes;
        bool lent = false;
    };
    struct Holder;
    void giveBack(const std::shared_ptr<Buffer>& buffer);

    asio::any_io_executor executor_;
    std::shared_ptr<FileWorkers> workers_;
    std::vector<std::shared_ptr<Buffer>> buffers_;
    std::shared_ptr<Buffer> current_;
    std::weak_ptr<const void> currentLease_;  // one lease per turn of a buffer
    asio::steady_timer returned_;  // cancelled when a buffer comes back
    bool closed_ = false;
};

}  // namespace kestro::tvbox
