#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestro::adb {

// What a person typed as a box's address, checked.
struct DeviceAddress {
    std::string host;      // an IPv4 address, an IPv6 address (without its brackets) or a host name
    uint16_t port = 5555;
    std::string identity;  // the whole text as typed, without surrounding blanks: the device's identity

    bool operator==(const DeviceAddress&) const = default;
};

// An address that cannot be right. The text says what is wrong: "地址不对：…" or "端口不对：…".
class AddressError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Checks what a person typed as a box's address before anything is resolved or connected: an IPv4
// address in four decimal parts ("192.168.1.20"), an IPv6 address in brackets ("[fe80::1%wlan0]"),
// or a host name (letters, digits, "-" and "_" in dot-separated parts), each optionally followed by
// ":PORT" (1 to 65535; `defaultPort` otherwise). Blanks around the text are ignored. Throws
// AddressError with a text that says what is wrong, so a person never sees a resolver's "Host not
// found" for a typo. Forms that resolvers read as addresses in surprising ways ("192.168.1",
// "0x7f.1", "010.1.1.1") are refused rather than guessed at.
DeviceAddress parseDeviceAddress(std::string_view text, uint16_t defaultPort = 5555);

}  // namespace kestro::adb
