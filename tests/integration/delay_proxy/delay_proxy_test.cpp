#include "delay_proxy.h"
#include "link_pacer.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestro::delayproxy {
namespace {
using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

tcp::endpoint loopback(uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// What both ends of one proxied exchange saw.
struct Exchange {
    explicit Exchange(asio::io_context& io) : acceptor(io, loopback(0)) {}
    tcp::acceptor acceptor;
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
    std::vector<uint8_t> serverReceived;
    std::vector<uint8_t> clientReceived;
    bool serverSawEnd = false;
    bool clientSawEnd = false;
};

asio::awaitable<std::vector<uint8_t>> readToEnd(tcp::socket& socket) {
    std::vector<uint8_t> all;
    std::vector<uint8_t> buffer(10000);
    for (;;) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), useTuple);
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        if (error) break;
    }
    co_return all;
}

// The far end: takes the whole request (until the client's half-close comes through the proxy),
// then answers and closes.
asio::awaitable<void> serveOnce(std::shared_ptr<Exchange> exchange) {
    auto [acceptError, socket] = co_await exchange->acceptor.async_accept(useTuple);
    if (acceptError) co_return;
    exchange->serverReceived = co_await readToEnd(socket);
    exchange->serverSawEnd = true;
    auto reply = asio::buffer(exchange->reply);
    co_await asio::async_write(socket, reply, useTuple);
    std::error_code ignored;
    socket.close(ignored);
}

// The near end: writes the request in uneven pieces (single bytes, ADB-sized messages, a long
// burst), half-closes and reads the reply to its end.
asio::awaitable<void> clientOnce(std::shared_ptr<Exchange> exchange, uint16_t proxyPort) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    auto [connectError] = co_await socket.async_connect(loopback(proxyPort), useTuple);
    if (connectError) co_return;
    const size_t sizes[] = {1, 1, 7, 24, 65536 + 24, 4096, 300000};
    size_t offset = 0;
    for (size_t i = 0; offset < exchange->request.size(); ++i) {
        size_t n = std::min(sizes[i % std::size(sizes)], exchange->request.size() - offset);
        auto piece = asio::buffer(exchange->request.data() + offset, n);
        auto [error, written] = co_await asio::async_write(socket, piece, useTuple);
        if (error) co_return;
        offset += n;
    }
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    exchange->clientReceived = co_await readToEnd(socket);
    exchange->clientSawEnd = true;
}

void runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
}

// One way of running the proxy: its delay, its rate limit (0: none) and how much it queues per
// direction before it stops reading.
struct Link {
    std::chrono::microseconds oneWayDelay;
    uint64_t rateBitsPerSecond = 0;
    size_t maxQueuedBytes = 16 * 1024 * 1024;
    const char* name;
};

class DelayProxyForwarding : public ::testing::TestWithParam<Link> {};

TEST_P(DelayProxyForwarding, CarriesEveryByteInOrderBothWaysAndPassesTheEndOn) {
    asio::io_context io;
    auto exchange = std::make_shared<Exchange>(io);
    exchange->request = pattern(1 << 20, 1);
    exchange->reply = pattern(300000, 2);

    DelayProxy::Options options;
    options.listen = loopback(0);
    options.target = exchange->acceptor.local_endpoint();
    options.oneWayDelay = GetParam().oneWayDelay;
    options.rateBitsPerSecond = GetParam().rateBitsPerSecond;
    options.maxQueuedBytes = GetParam().maxQueuedBytes;
    auto proxy = DelayProxy::start(io.get_executor(), options);

    asio::co_spawn(io, serveOnce(exchange), asio::detached);
    asio::co_spawn(io, clientOnce(exchange, proxy->port()), asio::detached);
    runUntil(io, [&] { return exchange->clientSawEnd; }, 20s);

    ASSERT_TRUE(exchange->serverSawEnd) << "the far end did not see the client's half-close within 20 s";
    ASSERT_TRUE(exchange->clientSawEnd) << "the client did not see the far end's close within 20 s";
    EXPECT_TRUE(exchange->serverReceived == exchange->request) << "request arrived with " << exchange->serverReceived.size()
                                                               << " of " << exchange->request.size() << " bytes or reordered";
    EXPECT_TRUE(exchange->clientReceived == exchange->reply) << "reply arrived with " << exchange->clientReceived.size()
                                                             << " of " << exchange->reply.size() << " bytes or reordered";
    EXPECT_EQ(proxy->acceptedCount(), 1u);
    proxy->stop();
}

// The rate-limited links cut reads into small pieces; the last one queues at most 50,000 bytes, so
// its reader pauses and resumes many times during the 1 MiB request.
INSTANTIATE_TEST_SUITE_P(Links, DelayProxyForwarding,
                         ::testing::Values(Link{0us, 0, 16 << 20, "plain"}, Link{2500us, 0, 16 << 20, "delayed"},
                                           Link{1000us, 200'000'000, 16 << 20, "paced"},
                                           Link{1000us, 200'000'000, 50'000, "pacedSmallQueue"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The arithmetic of a rate-limited link, on made-up times (nothing here waits).
TEST(LinkPacer, SendsPiecesOneAfterAnotherAtTheRateAndAddsTheDelay) {
    using Clock = LinkPacer::Clock;
    const Clock::time_point t0{std::chrono::seconds(1000)};
    // 8,000,000 bits per second: one byte per microsecond.
    struct Step {
        std::chrono::microseconds arrival;  // after t0
        size_t size;
        std::chrono::microseconds due;  // after t0
        const char* what;
    };
    const Step steps[] = {
        {0us, 1000, 1000us + 500us, "an idle link sends at once: 1000 µs to send, then the delay"},
        {200us, 1000, 2000us + 500us, "arrived while the link was busy: waits for the piece before"},
        {300us, 1, 2001us + 500us, "a one-byte piece queued behind both"},
        {10000us, 3000, 13000us + 500us, "after a quiet spell the link is idle again"},
        {10000us, 0, 13000us + 500us, "an empty piece takes no time of the link"},
    };
    LinkPacer pacer(8'000'000, 500us);
    for (const auto& step : steps) {
        EXPECT_EQ(pacer.due(t0 + step.arrival, step.size), t0 + step.due) << step.what;
    }

    LinkPacer unlimited(0, 2500us);
    EXPECT_EQ(unlimited.due(t0, 1 << 30), t0 + 2500us) << "without a rate only the delay counts";
    EXPECT_EQ(unlimited.due(t0 + 1us, 1), t0 + 2501us);

    // 300 Mbit/s carries 1 MiB in 27.96 ms; the result is rounded up to the clock's tick.
    LinkPacer wifi(300'000'000, 0us);
    EXPECT_EQ(wifi.transmission(1 << 20), std::chrono::nanoseconds(27'962'027));
    EXPECT_EQ(wifi.transmission(0), Clock::duration::zero());
}

// Echoes everything it reads until the other end closes.
asio::awaitable<void> echoOnce(tcp::acceptor& acceptor) {
    auto [acceptError, socket] = co_await acceptor.async_accept(useTuple);
    if (acceptError) co_return;
    std::vector<uint8_t> buffer(1 << 20);
    for (;;) {
        auto [readError, n] = co_await socket.async_read_some(asio::buffer(buffer), useTuple);
        if (readError) co_return;
        auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), useTuple);
        if (writeError) co_return;
    }
}

// Small messages and large ones, one after another, each answered before the next goes: no byte
// may come back before it has spent the delay in each direction. The proxy stamps data with the
// kernel's receive time and wakes its writer ahead of time, and either, done wrong, would let data
// through early.
TEST(DelayProxy, NeverDeliversBeforeTheDelay) {
    asio::io_context io;
    tcp::acceptor echo(io, loopback(0));
    DelayProxy::Options options;
    options.listen = loopback(0);
    options.target = echo.local_endpoint();
    options.oneWayDelay = 3ms;
    auto proxy = DelayProxy::start(io.get_executor(), options);
    asio::co_spawn(io, echoOnce(echo), asio::detached);

    using Clock = std::chrono::steady_clock;
    std::vector<Clock::duration> roundTrips;
    bool done = false;
    auto client = [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        auto [connectError] = co_await socket.async_connect(loopback(proxy->port()), useTuple);
        if (connectError) co_return;
        socket.set_option(tcp::no_delay(true));
        const size_t sizes[] = {24, 1 << 20, 1, 300000, 24 + 65536};
        for (int round = 0; round < 3; ++round) {
            for (size_t size : sizes) {
                std::vector<uint8_t> message = pattern(size, static_cast<uint32_t>(size));
                std::vector<uint8_t> back(size);
                const auto sent = Clock::now();
                auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(message), useTuple);
                if (writeError) co_return;
                auto [readError, read] = co_await asio::async_read(socket, asio::buffer(back), useTuple);
                if (readError || back != message) co_return;
                roundTrips.push_back(Clock::now() - sent);
            }
        }
        done = true;
    };
    asio::co_spawn(io, client(), asio::detached);
    runUntil(io, [&] { return done; }, 20s);

    ASSERT_TRUE(done) << "the echoes did not all come back intact within 20 s";
    for (size_t i = 0; i < roundTrips.size(); ++i) {
        // Measured from before the write began to after the last byte was read: a proxy that held
        // every byte for its delay can only look slower than 6 ms, never faster.
        EXPECT_GE(roundTrips[i], 6ms) << "message " << i << " came back after "
                                      << std::chrono::duration<double, std::milli>(roundTrips[i]).count() << " ms";
    }
    proxy->stop();
}

TEST(DelayProxy, ClosesTheClientWhenTheTargetRefuses) {
    asio::io_context io;
    uint16_t closedPort;
    {
        tcp::acceptor probe(io, loopback(0));
        closedPort = probe.local_endpoint().port();
    }
    DelayProxy::Options options;
    options.listen = loopback(0);
    options.target = loopback(closedPort);
    options.oneWayDelay = 1ms;
    auto proxy = DelayProxy::start(io.get_executor(), options);

    // Nothing is sent, so the client reads at once: the refusal must reach it as the end.
    auto exchange = std::make_shared<Exchange>(io);
    asio::co_spawn(io, clientOnce(exchange, proxy->port()), asio::detached);
    runUntil(io, [&] { return exchange->clientSawEnd; }, 10s);

    ASSERT_TRUE(exchange->clientSawEnd) << "the client's connection was not closed within 10 s";
    EXPECT_TRUE(exchange->clientReceived.empty());
}

TEST(DelayProxy, RefusesAddressesBeyondLoopback) {
    asio::io_context io;
    struct Case {
        const char* listen;
        const char* target;
    };
    const Case cases[] = {
        {"0.0.0.0", "127.0.0.1"},
        {"127.0.0.1", "192.0.2.1"},
        {"127.0.0.1", "::"},
    };
    for (const auto& c : cases) {
        DelayProxy::Options options;
        options.listen = {asio::ip::make_address(c.listen), 0};
        options.target = {asio::ip::make_address(c.target), 9};
        EXPECT_THROW(DelayProxy::start(io.get_executor(), options), std::invalid_argument) << c.listen << " -> " << c.target;
    }
}

}  // namespace
}  // namespace kestro::delayproxy
