/*
 * Connects one TCP socket, reads from it on request and sends queued units in order, with the
 * outcomes given to callbacks. start() resolves the host if needed and hands an endpoint to
 * connectTo(); once the state is ready, writeNext() drains the queue, one write at a time. In
 * report(), failed and cancelled are final, and both end the units still queued with an error.
 * backlog_ counts what is queued or in flight, so a producer can wait in whenBacklogAtMost().
 * Nothing is locked, so calls and handlers must not overlap.
 */
#include "adb/transport.h"

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

namespace kestro::adb {

// The object must be held by a shared_ptr, as the asynchronous handlers keep it alive through
// shared_from_this().
std::shared_ptr<TcpTransport> TcpTransport::create(asio::any_io_executor executor, std::string host, uint16_t port) {
    return std::shared_ptr<TcpTransport>(new TcpTransport(std::move(executor), std::move(host), port));
}

TcpTransport::TcpTransport(asio::any_io_executor executor, std::string host, uint16_t port)
    : executor_(executor), host_(std::move(host)), port_(port), socket_(executor), resolver_(executor) {}

void TcpTransport::report(State state, const std::string& text) {
    if (state_ == State::failed || state_ == State::cancelled) return;  // both are final
    state_ = state;
    if (stateHandler_) stateHandler_(state, text);
    if (state == State::failed) {
        writeNext();  // fails whatever was queued
        backlogShrank();
    }
}

void TcpTransport::start() {
    report(State::preparing);
    std::error_code ec;
    auto address = asio::ip::make_address(host_, ec);
    if (!ec) {
        connectTo(asio::ip::tcp::endpoint(address, port_));
        return;
    }
    resolver_.async_resolve(host_, std::to_string(port_), asio::ip::resolver_base::numeric_service,
                            [self = shared_from_this()](std::error_code ec, asio::ip::tcp::resolver::results_type results) {
                                // cancel() has reported the final state by then, so a late or
                                // aborted result is dropped.
                                if (self->cancelled_) return;
                                if (ec) return self->report(State::failed, ec.message());
                                if (results.empty()) return self->report(State::failed, "Host not found");
                                self->connectTo(*results.begin());
                            });
}

void TcpTransport::connectTo(const asio::ip::tcp::endpoint& endpoint) {
    socket_.async_connect(endpoint, [self = shared_from_this()](std::error_code ec) {
        if (self->cancelled_) return;
        if (ec) return self->report(State::failed, ec.message());
        // Failing to turn off Nagle's algorithm costs only latency, so the connection goes on.
        std::error_code ignored;
        self->socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
        self->report(State::ready);
        self->writeNext();
    });
}

void TcpTransport::receive(size_t maximum, ReceiveHandler handler) {
    // Each receive uses this one buffer, which may move when it grows: only one receive may be
    // pending, and the handler's data lasts only until the next.
    if (receiveBuffer_.size() < maximum) receiveBuffer_.resize(maximum);
    socket_.async_read_some(asio::buffer(receiveBuffer_.data(), maximum),
                            [self = shared_from_this(), handler = std::move(handler)](std::error_code ec, size_t n) {
                                std::span<const uint8_t> data(self->receiveBuffer_.data(), n);
                                if (ec == asio::error::eof) handler(data, true, std::nullopt);
                                else if (ec) handler(data, false, ec.message());
                                else handler(data, false, std::nullopt);
                            });
}

void TcpTransport::send(std::vector<asio::const_buffer> buffers, std::shared_ptr<const void> keepAlive, SendHandler done) {
    // The fixed part makes even empty units count. The unit stores its cost, so exactly this
    // amount is subtracted later.
    size_t cost = asio::buffer_size(buffers) + kBacklogCostPerUnit;
    backlog_ += cost;
    sendQueue_.push_back(PendingSend{std::move(buffers), std::move(keepAlive), std::move(done), cost});
    writeNext();
}

void TcpTransport::whenBacklogAtMost(size_t limit, std::function<void()> resume) {
    // There is room for one waiter, and resume() may run inside this call. After a cancel or
    // failure it runs at any backlog, so nobody waits forever.
    if (backlog_ <= limit || cancelled_ || state_ == State::failed) {
        backlogWaiter_ = nullptr;
        resume();
        return;
    }
    backlogLimit_ = limit;
    backlogWaiter_ = std::move(resume);
}

void TcpTransport::backlogShrank() {
    if (!backlogWaiter_) return;
    if (backlog_ > backlogLimit_ && !cancelled_ && state_ != State::failed) return;
    // Emptied before the call, because resume() may register a new waiter.
    auto resume = std::exchange(backlogWaiter_, nullptr);
    resume();
}

void TcpTransport::writeNext() {
    // While a write is in flight, its completion handler calls writeNext() again, so units queued
    // behind it fail only after it has ended.
    if (writing_ || sendQueue_.empty()) return;
    if (cancelled_ || state_ == State::failed || !socket_.is_open()) {
        // Nothing can be sent any more: fail what is queued, in order.
        auto queue = std::move(sendQueue_);
        sendQueue_.clear();
        for (auto& unit : queue) {
            backlog_ -= unit.cost;
            // Posted, so that done does not run inside the caller's send().
            asio::post(executor_, [done = std::move(unit.done)] { done("Socket is not connected"); });
        }
        backlogShrank();
        return;
    }
    if (state_ != State::ready) return;  // sent once the connection is ready
    writing_ = true;
    // Everything queued goes out in one gathered write; each unit still completes on its own.
    std::vector<asio::const_buffer> gathered;
    // The limit is tested before a unit is added, so no unit is split: 63 buffers and a unit of 3
    // make 66.
    while (!sendQueue_.empty() && gathered.size() < 64) {
        auto& unit = sendQueue_.front();
        gathered.insert(gathered.end(), unit.buffers.begin(), unit.buffers.end());
        inFlight_.push_back(std::move(unit));
        sendQueue_.pop_front();
    }
    // The default completion condition hands at most 64 KiB to each system call, which would split
    // every full message into two sends; one call per gathered write keeps each message whole.
    auto wholeBuffers = [](const std::error_code& ec, size_t) -> size_t { return ec ? 0 : size_t{1} << 30; };
    asio::async_write(socket_, gathered, wholeBuffers, [self = shared_from_this()](std::error_code ec, size_t) {
        // done may call send(), which can start the next write at once, so writing_ and inFlight_
        // are reset before the first done runs.
        self->writing_ = false;
        auto finished = std::move(self->inFlight_);
        self->inFlight_.clear();
        std::optional<std::string> error;
        if (ec) error = ec.message();
        for (auto& unit : finished) {
            self->backlog_ -= unit.cost;
            unit.done(error);
        }
        self->writeNext();
        self->backlogShrank();
    });
}

void TcpTransport::cancel() {
    if (cancelled_) return;
    // Set first, so that a cancel() from the state handler returns at once.
    cancelled_ = true;
    resolver_.cancel();
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    report(State::cancelled);
    writeNext();
    backlogShrank();
}

}  // namespace kestro::adb
