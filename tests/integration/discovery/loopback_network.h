#pragma once

// Helpers for tests that scan a loopback /24 (127.0.X.0/24): the network itself (the UI tests use
// the same one), a listener that never answers, and a scratch folder.

#include "../../support/loopback_network.h"
#include "../../support/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestro::testing {

// A listening socket that lets TCP connect and then never reads, writes or accepts: a box that
// "accepts and says nothing". The kernel completes up to `backlog` + 1 handshakes on its own.
// With backlog 0 and one connection already queued (fill()), further connection attempts are
// dropped without an answer, so a probe of the address stays pending until its own timeout.
class RawListener {
public:
    RawListener(const std::string& host, uint16_t port, int backlog) : host_(host), port_(port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in address = addressOf(host, port);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, backlog) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
        }
    }
    ~RawListener() {
        for (int fd : clients_) ::close(fd);
        ::close(fd_);
    }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    // Queues one completed connection that nobody accepts, filling a backlog of 0.
    void fill() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = addressOf(host_, port_);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("cannot fill the backlog of " + host_);
        }
        clients_.push_back(fd);
    }

private:
    static sockaddr_in addressOf(const std::string& host, uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) throw std::runtime_error("bad address " + host);
        return address;
    }
    std::string host_;
    uint16_t port_;
    int fd_ = -1;
    std::vector<int> clients_;
};

}  // namespace kestro::testing
