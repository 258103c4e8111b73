#pragma once

#include "adb/transport.h"
#include "platform/oneshot.h"

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <deque>
#include <string>

namespace kestro::adb {

// A TCP connection as a Transport. Sends are queued and go out in gathered writes, each unit whole.
class TcpTransport final : public Transport, public std::enable_shared_from_this<TcpTransport> {
public:
    static std::shared_ptr<TcpTransport> create(asio::any_io_executor executor);

    // Resolves `host` (an address or a name) and connects to it. Fails with
    // ADBError::connectionFailed carrying the system's text, or "连接已取消" when close() ends it.
    asio::awaitable<void> connect(std::string host, uint16_t port);

    asio::awaitable<size_t> receive(std::span<uint8_t> into) override;
    asio::awaitable<void> send(std::vector<asio::const_buffer> buffers, std::shared_ptr<const void> keepAlive) override;
    void close() override;

private:
    explicit TcpTransport(asio::any_io_executor executor);
    void writeNext();
    void failQueued(const std::string& text);

    struct PendingSend {
        std::vector<asio::const_buffer> buffers;
        std::shared_ptr<const void> keepAlive;
        std::shared_ptr<platform::OneShot<void>> sent;
    };

    asio::any_io_executor executor_;
    asio::ip::tcp::socket socket_;
    asio::ip::tcp::resolver resolver_;
    bool connected_ = false;
    bool closed_ = false;
    bool writing_ = false;
    std::deque<PendingSend> sendQueue_;
};

}  // namespace kestro::adb
