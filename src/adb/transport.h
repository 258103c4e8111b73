#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestro::adb {

// A TCP connection with the state reports, receives and sends that the connection code expects
// from the platform's network layer. Every callback runs on the executor, one after another;
// the methods must be called there too.
class TcpTransport : public std::enable_shared_from_this<TcpTransport> {
public:
    enum class State { setup, preparing, waiting, ready, failed, cancelled };
    using StateHandler = std::function<void(State, const std::string& errorText)>;
    // Data (possibly empty), end of stream, or an error text; the span is only valid during the call.
    using ReceiveHandler =
        std::function<void(std::span<const uint8_t> data, bool endOfStream, const std::optional<std::string>& error)>;
    using SendHandler = std::function<void(const std::optional<std::string>& error)>;

    static std::shared_ptr<TcpTransport> create(asio::any_io_executor executor, std::string host, uint16_t port);

    void setStateHandler(StateHandler handler) { stateHandler_ = std::move(handler); }
    void start();
    // One receive of at least 1 and at most `maximum` bytes.
    void receive(size_t maximum, ReceiveHandler handler);
    // Queues the buffers as one unit; units go out whole and in order. `keepAlive` owns the memory
    // the buffers point into until the completion has run.
    void send(std::vector<asio::const_buffer> buffers, std::shared_ptr<const void> keepAlive, SendHandler done);
    void cancel();

    // What the sends not yet completed hold: their bytes plus a fixed cost per unit for the
    // bookkeeping, so that many tiny units count as the memory they take.
    size_t sendBacklog() const { return backlog_; }
    static constexpr size_t kBacklogCostPerUnit = 128;
    // Runs `resume` once the send backlog is at most `limit`: at once when it already is, else
    // when enough has been sent, or when the transport fails or is cancelled (nothing can be sent
    // any more). One waiter at a time; a second call replaces the first.
    void whenBacklogAtMost(size_t limit, std::function<void()> resume);

    const asio::any_io_executor& executor() const { return executor_; }

private:
    TcpTransport(asio::any_io_executor executor, std::string host, uint16_t port);
    void report(State state, const std::string& text = {});
    void connectTo(const asio::ip::tcp::endpoint& endpoint);
    void writeNext();
    void backlogShrank();

    struct PendingSend {
        std::vector<asio::const_buffer> buffers;
        std::shared_ptr<const void> keepAlive;
        SendHandler done;
        size_t cost = 0;  // its share of backlog_
    };

    asio::any_io_executor executor_;
    std::string host_;
    uint16_t port_;
    asio::ip::tcp::socket socket_;
    asio::ip::tcp::resolver resolver_;
    StateHandler stateHandler_;
    State state_ = State::setup;
    bool cancelled_ = false;
    std::deque<PendingSend> sendQueue_;
    std::vector<PendingSend> inFlight_;
    bool writing_ = false;
    size_t backlog_ = 0;
    size_t backlogLimit_ = 0;
    std::function<void()> backlogWaiter_;
    std::vector<uint8_t> receiveBuffer_;
};

}  // namespace kestro::adb
