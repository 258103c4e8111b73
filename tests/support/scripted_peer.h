#pragma once

// A raw TCP peer on 127.0.0.1 that a test drives byte by byte with blocking calls, for framing
// and transport cases that a whole virtual box would hide.

#include "adb/connection.h"
#include "adb/message.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestro::testing {

// A client key for scripted peers, which do not check signatures.
class FixedClientKey final : public adb::ClientKey {
public:
    adb::Bytes sign(std::span<const uint8_t>) override { return adb::Bytes(256, 0xAB); }
    std::string publicKeyText() override { return "KEY kestro@ios"; }
};

class ScriptedPeer {
public:
    // Listens on 127.0.0.1 with an ephemeral port.
    ScriptedPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
            throw std::runtime_error("scripted peer: cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~ScriptedPeer() {
        closeClient();
        if (listener_ >= 0) ::close(listener_);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    uint16_t port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    // Waits (bounded) for the client to connect.
    void accept(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (!waitReadable(listener_, limit)) throw std::runtime_error("scripted peer: no client connected");
        client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        int one = 1;
        ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    void send(const adb::Bytes& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(client_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("scripted peer: send failed");
            sent += static_cast<size_t>(n);
        }
    }
    void send(const adb::ADBMessage& message) { send(message.encoded()); }

    // Exactly `count` bytes, or nothing when the client closed or the limit passed first.
    std::optional<adb::Bytes> read(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        adb::Bytes out(count);
        size_t got = 0;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (got < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !waitReadable(client_, left)) return std::nullopt;
            ssize_t n = ::recv(client_, out.data() + got, count - got, 0);
            if (n <= 0) return std::nullopt;
            got += static_cast<size_t>(n);
        }
        return out;
    }

    // The next whole message from the client (its checksum is not checked here).
    std::optional<adb::ADBMessage> readMessage(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto header = read(adb::kHeaderSize, limit);
        if (!header) return std::nullopt;
        adb::ADBMessage message{adb::uint32LE(*header, 0), adb::uint32LE(*header, 4), adb::uint32LE(*header, 8), {}};
        uint32_t length = adb::uint32LE(*header, 12);
        if (length > 0) {
            auto payload = read(length, limit);
            if (!payload) return std::nullopt;
            message.data = std::move(*payload);
        }
        return message;
    }

    // True when the client closed its side within the limit (data before the end is discarded).
    bool clientClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        char scratch[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !waitReadable(client_, left)) return false;
            ssize_t n = ::recv(client_, scratch, sizeof scratch, 0);
            if (n <= 0) return true;
        }
    }

    void closeClient() {
        if (client_ >= 0) ::close(client_);
        client_ = -1;
    }
    // Closes the listening socket, so later connects are refused.
    void stopListening() {
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }

private:
    static bool waitReadable(int fd, std::chrono::milliseconds limit) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }
    int listener_ = -1;
    int client_ = -1;
    uint16_t port_ = 0;
};

}  // namespace kestro::testing
