#include "delay_proxy.h"

#include "link_pacer.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace kestro::delayproxy {

namespace {
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What one read takes at most. Reading in large steps keeps the proxy's own work per byte small, so
// that it keeps up with a fast sender and every byte is stamped soon after it arrived; a 1 MiB ADB
// message then takes four reads.
constexpr size_t kReadSize = 256 * 1024;
// Reads go into blocks this large, one after another, and stay there until they are sent: the
// pieces refer to their part of a block, so nothing is copied or allocated per read. A block is
// used again once every piece in it has gone.
constexpr size_t kBlockSize = 1024 * 1024;
// Behind a rate limit, what is read is cut into pieces this large, each due when its last byte has
// crossed the link, so data comes out at the rate instead of in bursts of a whole read (a 256 KiB
// read takes 7 ms at 300 Mbit/s; 16 KiB takes 0.4 ms).
constexpr size_t kPacedPiece = 16 * 1024;
// A writer sends the pieces that are due together, up to this many per write.
constexpr size_t kMaxGather = 64;
// The most a lane's timer is set ahead of time to make up for late wake-ups, and so the longest
// the writer waits out awake. While it does, the proxy reads nothing, and what it has not read it
// does not acknowledge, which holds a sender back: a longer wait here slowed rate-limited pushes,
// whose pieces fall due every half millisecond.
constexpr Clock::duration kMaxLead = std::chrono::microseconds(100);

using Block = std::vector<uint8_t>;

struct Piece {
    std::shared_ptr<Block> block;
    size_t offset = 0;
    size_t size = 0;
    Clock::time_point due;

    asio::const_buffer bytes() const { return asio::buffer(block->data() + offset, size); }
};

// One direction of one proxied connection: what the reader took in and the writer has not sent yet.
struct Lane {
    Lane(const asio::any_io_executor& executor, const DelayProxy::Options& options)
        : readerWake(executor),
          pacer(options.rateBitsPerSecond, std::chrono::duration_cast<Clock::duration>(options.oneWayDelay)),
          timer(executor) {}
    std::deque<Piece> queue;
    size_t queuedBytes = 0;
    bool readerDone = false;
    // The reader sleeps on it while the queue holds its most; the writer wakes it by cancelling.
    asio::steady_timer readerWake;
    bool readerWaiting = false;
    LinkPacer pacer;
    // The writer sleeps on it until the front piece is due, or (with an empty queue) until the
    // reader wakes it by cancelling.
    asio::steady_timer timer;
    // How much earlier than a piece's due time the timer is set (see writer()).
    Clock::duration lead = Clock::duration::zero();
    // The block the reader fills, how much of it is taken, and blocks whose pieces have all been
    // sent. At most as many blocks as hold `maxQueuedBytes` are kept spare.
    std::shared_ptr<Block> filling;
    size_t filled = 0;
    std::vector<std::shared_ptr<Block>> spare;

    // Room for the next read: the rest of the block being filled, or a spare or fresh one. A block
    // whose pieces have all gone is filled again from its start.
    asio::mutable_buffer readSpace() {
        if (filling && filling.use_count() == 1) filled = 0;
        if (!filling || kBlockSize - filled < kReadSize) {
            filled = 0;
            if (spare.empty()) {
                filling = std::make_shared<Block>(kBlockSize);
            } else {
                filling = std::move(spare.back());
                spare.pop_back();
            }
        }
        return asio::buffer(filling->data() + filled, kReadSize);
    }

    // Forgets the front piece once it is sent; its block is kept for reads to come once no other
    // piece refers to it.
    void dropFront(size_t maxQueued) {
        std::shared_ptr<Block> block = std::move(queue.front().block);
        queuedBytes -= queue.front().size;
        queue.pop_front();
        if (block.use_count() == 1 && spare.size() <= maxQueued / kBlockSize) spare.push_back(std::move(block));
    }
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket client, tcp::socket server, const DelayProxy::Options& options)
        : client_(std::move(client)),
          server_(std::move(server)),
          paced_(options.rateBitsPerSecond != 0),
          maxQueued_(std::max<size_t>(options.maxQueuedBytes, 1)),
          up_(client_.get_executor(), options),
          down_(client_.get_executor(), options) {}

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

    // Reads what has arrived, like async_read_some, and tells when the last of it reached this
    // machine: the kernel's receive time, not the moment the proxy got round to reading. On a busy
    // machine the proxy may wait for a CPU (often the very one its sender is still copying data on)
    // for a good part of a millisecond, which would otherwise be added to the delay.
    static asio::awaitable<std::tuple<std::error_code, size_t, Clock::time_point>> readStamped(tcp::socket& from,
                                                                                              asio::mutable_buffer into) {
        for (;;) {
            iovec vector{into.data(), into.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            msghdr message{};
            message.msg_iov = &vector;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            const ssize_t n = ::recvmsg(from.native_handle(), &message, MSG_DONTWAIT);
            if (n > 0) {
                acknowledgeAtOnce(from);
                co_return std::tuple{std::error_code{}, static_cast<size_t>(n), arrivalOf(message)};
            }
            if (n == 0) co_return std::tuple{std::error_code(asio::error::eof), size_t{0}, Clock::time_point{}};
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                co_return std::tuple{std::error_code(errno, std::system_category()), size_t{0}, Clock::time_point{}};
            }
            if (errno == EINTR) continue;
            auto [error] = co_await from.async_wait(tcp::socket::wait_read, useTuple);
            if (error) co_return std::tuple{error, size_t{0}, Clock::time_point{}};
        }
    }

    // The kernel delays acknowledgements (up to 40 ms and more) on a connection it takes for a
    // request-and-answer one, which ADB's is. A sender whose congestion window is a few segments
    // (BBR keeps it that small on loopback) then stops mid-message and waits for them: a 1 MiB WRTE
    // now and then took 60 to 100 ms to reach the proxy. The proxy stands for the network, not for
    // the far end's TCP, so it acknowledges at once. The kernel drops this mode by itself after a
    // while, hence it is asked for after every read.
    static void acknowledgeAtOnce(tcp::socket& socket) {
        const int on = 1;
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
    }

    // The receive time a read carries, on the steady clock; the present when it carries none (the
    // kernel turns stamping on a moment after it is first asked for) or one that cannot be right.
    static Clock::time_point arrivalOf(msghdr& message) {
        const Clock::time_point now = Clock::now();
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
            const auto received = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(stamp.tv_sec) +
                                                                                std::chrono::nanoseconds(stamp.tv_nsec)));
            const auto age = std::chrono::system_clock::now() - received;
            // A wall clock that was set meanwhile shows as a negative or absurd age.
            if (age < std::chrono::system_clock::duration::zero() || age > std::chrono::seconds(10)) return now;
            return now - std::chrono::duration_cast<Clock::duration>(age);
        }
        return now;
    }

    static asio::awaitable<void> reader(std::shared_ptr<Session> self, Direction direction) {
        Lane& lane = self->lane(direction);
        tcp::socket& from = self->source(direction);
        Clock::time_point arrival{};
        for (;;) {
            auto [error, n, stamp] = co_await readStamped(from, lane.readSpace());
            if (error) break;  // end of stream, a reset, or abort()
            // Stamps never go back, so pieces stay in the order of their due times.
            arrival = std::max(arrival, stamp);
            const bool wasEmpty = lane.queue.empty();
            const size_t pieceSize = self->paced_ ? kPacedPiece : n;
            for (size_t at = 0; at < n; at += pieceSize) {
                const size_t size = std::min(pieceSize, n - at);
                lane.queue.push_back(Piece{lane.filling, lane.filled + at, size, lane.pacer.due(arrival, size)});
                lane.queuedBytes += size;
            }
            lane.filled += n;
            if (wasEmpty) lane.timer.cancel();
            // A sender faster than the rate fills the queue; past its most, reading stops until the
            // writer has caught up, and TCP holds the sender back as a full link would.
            while (lane.queuedBytes >= self->maxQueued_ && !self->aborted_) {
                lane.readerWaiting = true;
                lane.readerWake.expires_at(Clock::time_point::max());
                co_await lane.readerWake.async_wait(useTuple);
                lane.readerWaiting = false;
            }
            if (self->aborted_) break;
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
            // learns that lateness and sets its timer that much early, erring on the early side
            // (it grows at once and shrinks slowly); what is left until the piece is due is waited
            // out awake, so that pieces leave when due, neither late nor early.
            Clock::time_point now = Clock::now();
            Clock::time_point due = lane.queue.front().due;
            if (now < due - lane.lead) {
                lane.timer.expires_at(due - lane.lead);
                auto [error] = co_await lane.timer.async_wait(useTuple);
                if (!error) {
                    const auto lateness = Clock::now() - (due - lane.lead);
                    const auto target = lateness + lateness / 2;
                    lane.lead = std::min(kMaxLead, target > lane.lead ? target : lane.lead - (lane.lead - target) / 16);
                }
                continue;
            }
            // Waited out awake: yielding could hand the CPU to another task for a whole time slice.
            while (now < due) now = Clock::now();
            // Pieces stay in the queue while they are written (the reader only appends, and a block
            // is filled again only once all its pieces have left) and leave it once sent.
            std::vector<asio::const_buffer> ready;
            for (const Piece& piece : lane.queue) {
                if (piece.due > now || ready.size() == kMaxGather) break;
                ready.push_back(piece.bytes());
            }
            // asio's own completion condition hands at most 64 KiB to each system call; one call
            // for everything that is due keeps the proxy's work per byte small and sends a whole
            // message as its sender wrote it.
            auto whole = [](const std::error_code& e, size_t) -> size_t { return e ? 0 : size_t{1} << 30; };
            auto [error, n] = co_await asio::async_write(to, ready, whole, useTuple);
            if (error) {
                self->abort();
                break;
            }
            for (size_t i = 0; i < ready.size(); ++i) lane.dropFront(self->maxQueued_);
            if (lane.readerWaiting && lane.queuedBytes < self->maxQueued_) lane.readerWake.cancel();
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
        for (Lane* lane : {&up_, &down_}) {
            lane->timer.cancel();
            lane->readerWake.cancel();
        }
    }

    tcp::socket client_;
    tcp::socket server_;
    bool paced_;
    size_t maxQueued_;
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
        // The kernel stamps what arrives, so the delay counts from then (see readStamped()).
        const int on = 1;
        for (tcp::socket* socket : {&client, &server}) {
            ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
        }
        auto session = std::make_shared<Session>(std::move(client), std::move(server), self->options_);
        Session::run(session);
    }
}

}  // namespace kestro::delayproxy
