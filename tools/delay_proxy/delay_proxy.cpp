#include "delay_proxy.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <vector>

namespace kestro::delayproxy {

namespace {
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Large enough that a 64 KiB ADB message plus its header usually arrives in one read, so the
// proxy adds no splitting of its own.
constexpr size_t kReadSize = 256 * 1024;
// A writer sends the pieces that are due together, up to this many per write.
constexpr size_t kMaxGather = 64;
// The most a lane's timer is set ahead of time to make up for late wake-ups.
constexpr Clock::duration kMaxLead = std::chrono::milliseconds(1);

struct Piece {
    std::vector<uint8_t> bytes;
    Clock::time_point due;
};

// One direction of one proxied connection: what the reader took in and the writer has not sent yet.
struct Lane {
    explicit Lane(const asio::any_io_executor& executor) : timer(executor) {}
    std::deque<Piece> queue;
    bool readerDone = false;
    // The writer sleeps on it until the front piece is due, or (with an empty queue) until the
    // reader wakes it by cancelling.
    asio::steady_timer timer;
    // How much earlier than a piece's due time the timer is set (see writer()).
    Clock::duration lead = Clock::duration::zero();
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket client, tcp::socket server, Clock::duration delay)
        : client_(std::move(client)),
          server_(std::move(server)),
          delay_(delay),
          up_(client_.get_executor()),
          down_(client_.get_executor()) {}

    static void run(const std::shared_ptr<Session>& self) {
        auto executor = self->client_.get_executor();
        asio::co_spawn(executor, reader(self, Direction::up), asio::detached);
        asio::co_spawn(executor, writer(self, Direction::up), asio::detached);
        asio::co_spawn(executor, reader(self, Direction::down), asio::detached);
        asio::co_spawn(executor, writer(self, Direction::down), asio::detached);
    }

private:
    enum class Direction { up, down };  // up: client to server

    tcp::socket& source(Direction d) { return d == Direction::up ? client_ : server_; }
    tcp::socket& sink(Direction d) { return d == Direction::up ? server_ : client_; }
    Lane& lane(Direction d) { return d == Direction::up ? up_ : down_; }

    static asio::awaitable<void> reader(std::shared_ptr<Session> self, Direction direction) {
        Lane& lane = self->lane(direction);
        tcp::socket& from = self->source(direction);
        std::vector<uint8_t> buffer(kReadSize);
        for (;;) {
            auto [error, n] = co_await from.async_read_some(asio::buffer(buffer), useTuple);
            if (error) break;  // end of stream, a reset, or abort()
            Piece piece;
            piece.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            piece.due = Clock::now() + self->delay_;
            bool wasEmpty = lane.queue.empty();
            lane.queue.push_back(std::move(piece));
            if (wasEmpty) lane.timer.cancel();
        }
        lane.readerDone = true;
        lane.timer.cancel();
    }

    static asio::awaitable<void> writer(std::shared_ptr<Session> self, Direction direction) {
        Lane& lane = self->lane(direction);
        tcp::socket& to = self->sink(direction);
        for (;;) {
            if (self->aborted_) break;
            if (lane.queue.empty()) {
                if (lane.readerDone) break;
                lane.timer.expires_at(Clock::time_point::max());
                co_await lane.timer.async_wait(useTuple);
                continue;
            }
            // A timer fires late by the scheduler's wake-up latency (a tenth of a millisecond or
            // more in a virtual machine, which is several per cent of a 5 ms round trip). The lane
            // learns that lateness and sets its timer that much early, so pieces leave when due.
            Clock::time_point now = Clock::now();
            Clock::time_point due = lane.queue.front().due;
            if (now < due - lane.lead) {
                lane.timer.expires_at(due - lane.lead);
                auto [error] = co_await lane.timer.async_wait(useTuple);
                if (!error) {
                    auto lateness = Clock::now() - due;
                    lane.lead = std::clamp<Clock::duration>(lane.lead + lateness / 4, Clock::duration::zero(), kMaxLead);
                }
                continue;
            }
            // Pieces stay in the queue while they are written (the reader only appends, which
            // keeps their storage where it is) and leave it once sent.
            std::vector<asio::const_buffer> ready;
            for (const Piece& piece : lane.queue) {
                if (piece.due > now + lane.lead || ready.size() == kMaxGather) break;
                ready.push_back(asio::buffer(piece.bytes));
            }
            auto [error, n] = co_await asio::async_write(to, ready, useTuple);
            if (error) {
                self->abort();
                break;
            }
            for (size_t i = 0; i < ready.size(); ++i) lane.queue.pop_front();
        }
        // The reader of this direction saw the end: pass it on, so the far end sees it too.
        std::error_code ignored;
        if (!self->aborted_) to.shutdown(tcp::socket::shutdown_send, ignored);
        if (++self->writersDone_ == 2) self->abort();
    }

    void abort() {
        aborted_ = true;
        std::error_code ignored;
        client_.close(ignored);
        server_.close(ignored);
        up_.timer.cancel();
        down_.timer.cancel();
    }

    tcp::socket client_;
    tcp::socket server_;
    Clock::duration delay_;
    Lane up_;
    Lane down_;
    bool aborted_ = false;
    int writersDone_ = 0;
};
}  // namespace

std::shared_ptr<DelayProxy> DelayProxy::start(asio::any_io_executor executor, Options options) {
    // Nothing here is meant to reach beyond this machine.
    if (!options.listen.address().is_loopback() || !options.target.address().is_loopback()) {
        throw std::invalid_argument("the delay proxy only listens on and forwards to loopback addresses");
    }
    auto proxy = std::make_shared<DelayProxy>(Private{}, executor, options);
    asio::co_spawn(executor, acceptLoop(proxy), asio::detached);
    return proxy;
}

DelayProxy::DelayProxy(Private, asio::any_io_executor executor, Options options)
    : executor_(executor), options_(options), acceptor_(executor, options.listen) {
    port_ = acceptor_.local_endpoint().port();
}

void DelayProxy::stop() {
    std::error_code ignored;
    acceptor_.close(ignored);
}

asio::awaitable<void> DelayProxy::acceptLoop(std::shared_ptr<DelayProxy> self) {
    for (;;) {
        auto [acceptError, client] = co_await self->acceptor_.async_accept(useTuple);
        if (acceptError) {
            if (!self->acceptor_.is_open()) co_return;
            continue;  // a connection that died before it was accepted
        }
        ++self->accepted_;
        tcp::socket server(self->executor_);
        auto [connectError] = co_await server.async_connect(self->options_.target, useTuple);
        if (connectError) continue;  // the client socket closes as it goes out of scope
        // Small ADB messages (OKAY, the headers) must not wait for Nagle's algorithm: the delay is
        // the proxy's only addition to the round trip.
        std::error_code ignored;
        client.set_option(tcp::no_delay(true), ignored);
        server.set_option(tcp::no_delay(true), ignored);
        auto session = std::make_shared<Session>(std::move(client), std::move(server),
                                                 std::chrono::duration_cast<Clock::duration>(self->options_.oneWayDelay));
        Session::run(session);
    }
}

}  // namespace kestro::delayproxy
