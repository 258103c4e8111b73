#pragma once

// A host on the scanned network that plays man in the middle: it accepts the scanner, opens its
// own connection to a box, and hands the box's AUTH token to the scanner, hoping for a signature
// of it to replay to the box. It records what the scanner sent in answer.

#include "adb/message.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestro::testing {

class RelayHost {
public:
    // Listens on host:port and relays the first connection it gets to target:targetPort.
    RelayHost(const std::string& host, uint16_t port, const std::string& target, uint16_t targetPort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address = addressOf(host, port);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0)
            throw std::runtime_error("relay: cannot listen on " + host);
        thread_ = std::thread([this, target, targetPort] { run(target, targetPort); });
    }
    ~RelayHost() { stop(); }
    RelayHost(const RelayHost&) = delete;
    RelayHost& operator=(const RelayHost&) = delete;

    // Ends the relay (an exchange under way runs to its end first).
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }

    // Whether a box token reached the scanner, and the AUTH messages the scanner sent back.
    bool forwardedToken() const { return forwardedToken_; }
    std::vector<adb::ADBMessage> answers() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }

private:
    static sockaddr_in addressOf(const std::string& host, uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) throw std::runtime_error("relay: bad address " + host);
        return address;
    }

    static bool readable(int fd, std::chrono::milliseconds limit) {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
    }

    static bool readExactly(int fd, uint8_t* into, size_t count) {
        while (count > 0) {
            if (!readable(fd, std::chrono::seconds(5))) return false;
            ssize_t got = ::recv(fd, into, count, 0);
            if (got <= 0) return false;
            into += got;
            count -= static_cast<size_t>(got);
        }
        return true;
    }

    static std::optional<adb::ADBMessage> readMessage(int fd) {
        uint8_t header[adb::kHeaderSize];
        if (!readExactly(fd, header, sizeof header)) return std::nullopt;
        auto parsed = adb::parseHeader(header);
        adb::Bytes payload(parsed.length);
        if (!readExactly(fd, payload.data(), payload.size())) return std::nullopt;
        return adb::finishMessage(parsed, std::move(payload));
    }

    static void writeMessage(int fd, const adb::ADBMessage& message) {
        auto bytes = message.encoded();
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    void run(const std::string& target, uint16_t targetPort) {
        while (!stopping_) {
            if (!readable(listener_, std::chrono::milliseconds(50))) continue;
            int scanner = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (scanner < 0) continue;
            relay(scanner, target, targetPort);
            ::close(scanner);
        }
    }

    void relay(int scanner, const std::string& target, uint16_t targetPort) {
        auto hello = readMessage(scanner);
        if (!hello || hello->command != adb::A_CNXN) return;
        int box = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = addressOf(target, targetPort);
        if (box < 0 || ::connect(box, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (box >= 0) ::close(box);
            return;
        }
        writeMessage(box, *hello);
        auto token = readMessage(box);
        if (token && token->command == adb::A_AUTH && token->arg0 == adb::kAuthToken) {
            writeMessage(scanner, *token);
            forwardedToken_ = true;
            // Whatever the scanner answers goes on to the box, as a real relay would replay it.
            while (auto answer = readMessage(scanner)) {
                {
                    std::lock_guard lock(mutex_);
                    answers_.push_back(*answer);
                }
                writeMessage(box, *answer);
                auto reply = readMessage(box);
                if (!reply) break;
                writeMessage(scanner, *reply);
            }
        }
        ::close(box);
    }

    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> forwardedToken_{false};
    mutable std::mutex mutex_;
    std::vector<adb::ADBMessage> answers_;
};

}  // namespace kestro::testing
