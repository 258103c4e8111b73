/*
 * Turns the system's interface listing into the /24 prefix of a network. listInterfaceAddresses()
 * copies the kernel's linked list into plain values, chooseInterfaceAddress() picks one address
 * from them, and networkPrefixOf() cuts that address down to three pieces. isValidNetworkPrefix()
 * is the stricter check, for a prefix that arrives as text. The functions share no state, and the
 * last three work on their arguments alone.
 */
#include "discovery/local_address.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <system_error>

namespace kestro::discovery {

namespace {
bool isWirelessInterface(const std::string& name) {
    // The kernel gives wireless interfaces a "wireless" folder (or a phy80211 link) in sysfs.
    // Names never contain "/", so the path cannot leave /sys/class/net.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
    // With an error_code, exists() answers false on a failure instead of throwing, so an interface
    // whose sysfs folder cannot be read counts as not wireless.
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::path("/sys/class/net") / name;
    return std::filesystem::exists(base / "wireless", ec) || std::filesystem::exists(base / "phy80211", ec);
}

std::string numericHost(const sockaddr* address) {
    char host[1025] = {};
    // getnameinfo() wants the size that belongs to the family, so callers pass only AF_INET or
    // AF_INET6 addresses.
    socklen_t length = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // The result is not examined: a failed rendering leaves the buffer empty, which no caller
    // mistakes for an address.
    (void)::getnameinfo(address, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
    return host;
}
}  // namespace

std::vector<InterfaceAddress> listInterfaceAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::vector<InterfaceAddress> result;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        InterfaceAddress item;
        item.name = entry->ifa_name ? entry->ifa_name : "";
        item.up = (entry->ifa_flags & IFF_UP) != 0;
        item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        // ifa_addr is null for an interface without an address; such an entry is still listed,
        // with ipv4 false and an empty text.
        const sockaddr* address = entry->ifa_addr;
        item.ipv4 = address != nullptr && address->sa_family == AF_INET;
        if (address != nullptr && (address->sa_family == AF_INET || address->sa_family == AF_INET6)) {
            item.address = numericHost(address);
        }
        item.wireless = isWirelessInterface(item.name);
        result.push_back(std::move(item));
    }
    ::freeifaddrs(list);
    return result;
}

std::optional<std::string> chooseInterfaceAddress(const std::vector<InterfaceAddress>& addresses,
                                                  const std::optional<std::string>& interfaceName) {
    for (const auto& entry : addresses) {
        if (!entry.up || entry.loopback || !entry.ipv4) continue;
        if (interfaceName ? entry.name == *interfaceName : entry.wireless) return entry.address;
    }
    return std::nullopt;
}

std::optional<std::string> networkPrefixOf(std::string_view address) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= address.size()) {
        size_t end = address.find('.', start);
        if (end == std::string_view::npos) end = address.size();
        // Empty pieces are dropped before the count: "10..0.0.5" still gives four pieces and the
        // prefix "10.0.0", while "10.0.5" gives three and no prefix.
        if (end > start) pieces.push_back(address.substr(start, end - start));
        start = end + 1;
    }
    if (pieces.size() != 4) return std::nullopt;
    return std::string(pieces[0]) + "." + std::string(pieces[1]) + "." + std::string(pieces[2]);
}

bool isValidNetworkPrefix(std::string_view prefix) {
    int pieces = 0;
    size_t start = 0;
    for (;;) {
        size_t end = prefix.find('.', start);
        std::string_view piece = prefix.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Three digits at most keep value at 999 or below, so the sum cannot overflow before the
        // check against 255. A trailing dot, as in "10.0.5.", leaves an empty last piece and fails
        // here.
        if (piece.empty() || piece.size() > 3) return false;
        int value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        ++pieces;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pieces == 3;
}

}  // namespace kestro::discovery
