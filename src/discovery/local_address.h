#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::discovery {

// One address of one network interface, as the interface listing reports it.
struct InterfaceAddress {
    std::string name;
    bool up = false;        // IFF_UP
    bool loopback = false;  // IFF_LOOPBACK
    bool ipv4 = false;      // the address is AF_INET
    std::string address;    // numeric text of the address (empty when it could not be rendered)
    bool wireless = false;  // the kernel lists the interface as wireless

    friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// Every address of every interface of the calling thread's network namespace, in the system's
// order. Empty when the listing fails.
std::vector<InterfaceAddress> listInterfaceAddresses();

// The address the scanner works from. Only up, non-loopback IPv4 entries count. When
// `interfaceName` is given, the first such entry of exactly that interface, or nothing: another
// interface never stands in for the one the user chose. Otherwise the first wireless entry, or
// nothing: as a phone scans its Wi-Fi, a wired network is never probed unless it is named.
std::optional<std::string> chooseInterfaceAddress(const std::vector<InterfaceAddress>& addresses,
                                                  const std::optional<std::string>& interfaceName);

// The /24 of a dotted address: its first three pieces when the text splits at "." (empty pieces
// dropped) into exactly four; nothing otherwise.
std::optional<std::string> networkPrefixOf(std::string_view address);

// True for "A.B.C" with three decimal numbers from 0 to 255 (no signs, blanks or empty pieces).
bool isValidNetworkPrefix(std::string_view prefix);

}  // namespace kestro::discovery
