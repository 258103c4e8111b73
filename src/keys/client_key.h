#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestro::keys {

// What a connection's handshake needs of the client key: a signature of each token that a device
// sends and the public-key text that the device shows to a person. Connections are given one.
class ClientKey {
public:
    virtual ~ClientKey() = default;
    virtual std::vector<uint8_t> sign(std::span<const uint8_t> token) = 0;
    virtual std::string publicKeyText() = 0;
};

}  // namespace kestro::keys
