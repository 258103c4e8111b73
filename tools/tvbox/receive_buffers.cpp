/*
 * Lends receive buffers to file writers and takes them back, so received bytes can be written
 * without a copy. A lease is a shared Holder whose destructor sends the buffer back through the
 * file workers to giveBack(), which clears the lent mark and wakes a waiting switchBuffer().
 * Objects come from create(), because lend() relies on weak_from_this().
 */
#include "tvbox/receive_buffers.h"

#include "tvbox/file_workers.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace kestro::tvbox {

// Ends a lease: hands the buffer back on the connection's executor. The buffer's memory belongs
// to the lease as much as to the connection, so a writer may finish after the connection is gone.
struct ReceiveBuffers::Holder {
    std::shared_ptr<Buffer> buffer;
    std::weak_ptr<ReceiveBuffers> owner;
    std::shared_ptr<FileWorkers> workers;
    asio::any_io_executor executor;

    Holder(std::shared_ptr<Buffer> lent, std::weak_ptr<ReceiveBuffers> buffers,
           std::shared_ptr<FileWorkers> fileWorkers, asio::any_io_executor target)
        : buffer(std::move(lent)),
          owner(std::move(buffers)),
          workers(std::move(fileWorkers)),
          executor(std::move(target)) {}
    // A copy would hand the buffer back twice.
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
        workers->deliver(executor, [owner = std::move(owner), buffer = std::move(buffer)] {
            if (auto buffers = owner.lock()) buffers->giveBack(buffer);
        });
    }
};

std::shared_ptr<ReceiveBuffers> ReceiveBuffers::create(asio::any_io_executor executor,
                                                       std::shared_ptr<FileWorkers> workers, size_t size) {
    return std::make_shared<ReceiveBuffers>(Private{}, executor, std::move(workers), size);
}

ReceiveBuffers::ReceiveBuffers(Private, asio::any_io_executor executor, std::shared_ptr<FileWorkers> workers,
                               size_t size)
    : executor_(executor), workers_(std::move(workers)), returned_(executor) {
    current_ = std::make_shared<Buffer>();
    current_->bytes.resize(size);
    buffers_.push_back(current_);
}

Lease ReceiveBuffers::lend() {
    if (current_->lent) {
        // While an earlier lease is alive, callers share its Holder, so several pieces of one
        // buffer lead to a single return.
        if (auto lease = currentLease_.lock()) return lease;
    }
    current_->lent = true;
    Lease lease = std::make_shared<Holder>(current_, weak_from_this(), workers_, executor_);
    currentLease_ = lease;
    return lease;
}

asio::awaitable<bool> ReceiveBuffers::switchBuffer(std::span<const uint8_t> carry) {
    for (;;) {
        // Tested on each pass before looking for a buffer, so after close() the result is false
        // even if one is free.
        if (closed_) co_return false;
        auto free = std::find_if(buffers_.begin(), buffers_.end(), [](const auto& b) { return !b->lent; });
        std::shared_ptr<Buffer> next;
        if (free != buffers_.end()) {
            next = *free;
        } else if (buffers_.size() < kMaxBuffers) {
            // The constructor made the first buffer, so with a limit of 4 at most three are added
            // here.
            next = std::make_shared<Buffer>();
            buffers_.push_back(next);
        }
        if (next) {
            // Never shrinks a buffer: with 64 bytes in the current one and a carry of 10, a new
            // buffer gets 64.
            next->bytes.resize(std::max(next->bytes.size(), std::max(current_->bytes.size(), carry.size())));
            if (!carry.empty()) std::memcpy(next->bytes.data(), carry.data(), carry.size());
            current_ = next;
            co_return true;
        }
        // This expiry never comes by itself, so only a cancel ends the wait; as_tuple returns that
        // error instead of throwing, and the loop looks again.
        returned_.expires_at(asio::steady_timer::time_point::max());
        co_await returned_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
}

void ReceiveBuffers::giveBack(const std::shared_ptr<Buffer>& buffer) {
    buffer->lent = false;
    returned_.cancel();
}

void ReceiveBuffers::close() {
    closed_ = true;
    returned_.cancel();
}

}  // namespace kestro::tvbox
