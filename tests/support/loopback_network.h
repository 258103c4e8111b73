#pragma once

// A loopback /24 (127.0.X.0/24) for tests that put boxes on several addresses or scan a network:
// every address of it is local on Linux without any setup, so a scan of it never leaves the machine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>

namespace kestro::testing {

// A loopback /24 and a TCP port for one test: X is random (so tests running at the same time
// rarely share a network) and the port is one the kernel had free on 127.0.X.2.
struct LoopbackNetwork {
    std::string prefix;  // "127.0.X"
    uint16_t port = 0;

    // The bare address "127.0.X.<last>", as a box listens on it and a scan reports it.
    std::string host(int last) const { return prefix + "." + std::to_string(last); }
    // "127.0.X.<last>:PORT", the host text under which the application saves and lists a box.
    std::string hostAndPort(int last) const { return host(last) + ":" + std::to_string(port); }

    static LoopbackNetwork pick() {
        std::random_device random;
        std::uniform_int_distribution<int> third(16, 250);
        LoopbackNetwork network;
        network.prefix = "127.0." + std::to_string(third(random));
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, network.host(2).c_str(), &address.sin_addr);
        socklen_t length = sizeof(address);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot bind " + network.host(2));
        }
        network.port = ntohs(address.sin_port);
        ::close(fd);
        return network;
    }
};

}  // namespace kestro::testing
