/*
 * Carries bytes over one TCP socket for coroutines. Sends go through a queue that may fill before
 * the connection is up; connect() sets it going, and from then on at most one gathered write runs
 * at a time, whose completion starts the next. Closing is final: it aborts pending operations and
 * fails what is queued. Nothing locks, so calls and completion handlers must not run at the same
 * time.
 */
#include "adb/tcp_transport.h"

#include "adb/error.h"

#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace kestro::adb {

namespace {
// What a failed socket operation reports: the system's own text, except for our own close.
ADBError failureOf(const std::error_code& ec) {
    // Closing the socket or cancelling the resolver ends pending operations with this code.
    if (ec == asio::error::operation_aborted) return ADBError::connectionFailed(texts::kConnectionCancelled);
    return ADBError::connectionFailed(ec.message());
}
}  // namespace

// The object has to be owned by a shared_ptr from the start, because its operations call
// shared_from_this() to stay alive while they are pending.
std::shared_ptr<TcpTransport> TcpTransport::create(asio::any_io_executor executor) {
    return std::shared_ptr<TcpTransport>(new TcpTransport(std::move(executor)));
}

TcpTransport::TcpTransport(asio::any_io_executor executor)
    : executor_(executor), socket_(executor), resolver_(executor) {}

asio::awaitable<void> TcpTransport::connect(std::string host, uint16_t port) {
    auto self = shared_from_this();
    std::error_code ec;
    asio::ip::tcp::endpoint endpoint;
    // A literal address skips the resolver. For a name, the parse error left in ec is overwritten
    // by the result of the lookup.
    auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoint = asio::ip::tcp::endpoint(address, port);
    } else {
        auto results = co_await resolver_.async_resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service,
                                                        asio::redirect_error(asio::use_awaitable, ec));
        // Tested before ec, since close() may come after the lookup has succeeded but before this
        // coroutine resumes; without it a closed transport would go on to connect.
        if (closed_) throw ADBError::connectionFailed(texts::kConnectionCancelled);
        if (ec) throw failureOf(ec);
        if (results.empty()) throw ADBError::connectionFailed("Host not found");
        endpoint = *results.begin();
    }
    co_await socket_.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) throw ADBError::connectionFailed(texts::kConnectionCancelled);
    if (ec) throw failureOf(ec);
    std::error_code ignored;
    // Small messages then go out without waiting for earlier data to be acknowledged. The
    // connection works without the option, so a failure is ignored.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    connected_ = true;
    // Starts whatever send() queued while connected_ was still false.
    writeNext();
}

asio::awaitable<size_t> TcpTransport::receive(std::span<uint8_t> into) {
    auto self = shared_from_this();
    std::error_code ec;
    size_t n = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()),
                                                asio::redirect_error(asio::use_awaitable, ec));
    // Zero means that the peer ended the stream. An empty `into` would give zero as well, so it
    // must have room.
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw failureOf(ec);
    co_return n;
}

asio::awaitable<void> TcpTransport::send(std::vector<asio::const_buffer> buffers, std::shared_ptr<const void> keepAlive) {
    auto sent = platform::OneShot<void>::make();
    // The buffers only point at memory; keepAlive stays with them until the write has completed,
    // which is also when the sender resumes.
    sendQueue_.push_back(PendingSend{std::move(buffers), std::move(keepAlive), sent});
    writeNext();
    co_await sent->wait();
}

void TcpTransport::failQueued(const std::string& text) {
    // Taken out first, so that a send made in response to a failure does not change the queue
    // being walked.
    auto queue = std::move(sendQueue_);
    sendQueue_.clear();
    for (auto& unit : queue) unit.sent->failWith(ADBError::connectionFailed(text));
}

void TcpTransport::writeNext() {
    // Comes before the other conditions so that units queued on a closed transport fail instead of
    // waiting forever.
    if (closed_) return failQueued("Socket is not connected");
    if (writing_ || sendQueue_.empty() || !connected_) return;
    writing_ = true;
    // Everything queued goes out in one gathered write; each unit still completes on its own.
    std::vector<asio::const_buffer> gathered;
    auto inFlight = std::make_shared<std::vector<PendingSend>>();
    // The count is tested between units, never inside one, so a write may pass 64 buffers: with 63
    // gathered, a unit of two makes 65.
    while (!sendQueue_.empty() && gathered.size() < 64) {
        auto& unit = sendQueue_.front();
        gathered.insert(gathered.end(), unit.buffers.begin(), unit.buffers.end());
        inFlight->push_back(std::move(unit));
        sendQueue_.pop_front();
    }
    // The default completion condition hands at most 64 KiB to each system call, which would split
    // every large message into several sends; one call per gathered write keeps each message whole.
    auto wholeBuffers = [](const std::error_code& ec, size_t) -> size_t { return ec ? 0 : size_t{1} << 30; };
    // The handler owns inFlight, and through it the memory being written. The units share one
    // result, so an error fails them all, even those whose bytes had already gone out.
    asio::async_write(socket_, gathered, wholeBuffers, [self = shared_from_this(), inFlight](std::error_code ec, size_t) {
        self->writing_ = false;
        for (auto& unit : *inFlight) {
            if (ec) unit.sent->failWith(failureOf(ec));
            else unit.sent->succeed();
        }
        // After a failed write the peer may hold part of a message, so nothing more can follow on
        // this socket.
        if (ec && !self->closed_) self->close();
        self->writeNext();
    });
}

void TcpTransport::close() {
    if (closed_) return;
    // Set before anything is cancelled, so that a second call returns at once and resumed
    // operations see that the transport is closed.
    closed_ = true;
    resolver_.cancel();
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // With closed_ set this only fails the queue; units already being written are failed by their
    // own handler.
    writeNext();
}

}  // namespace kestro::adb
