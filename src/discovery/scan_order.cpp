/*
 * Decides which addresses a scan tries first and how hosts are sorted for display.
 * kernelNeighbours() reads the kernel's ARP table and neighboursIn() filters its text down to the
 * wanted /24; probeOrder() puts such addresses ahead of the rest. Both filters and
 * hostComesBefore() rely on numericHostKey() to read a host text as numbers. Nothing is kept
 * between calls.
 */
#include "discovery/scan_order.h"

#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <tuple>

namespace kestro::discovery {

namespace {
constexpr unsigned kNeighbourComplete = 0x2;  // ATF_COM: the entry holds a hardware address

// An address as numbers for ordering: four octets, then the port (0 when there is none).
std::optional<std::array<unsigned, 5>> numericHostKey(std::string_view host) {
    std::array<unsigned, 5> key{};
    const char* at = host.data();
    const char* end = host.data() + host.size();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at == end || *at != '.') return std::nullopt;
            ++at;
        }
        auto [next, error] = std::from_chars(at, end, key[i]);
        // The digit limit comes on top of the range check, so "0001" is refused although its value
        // would fit.
        if (error != std::errc() || next == at || next - at > 3 || key[i] > 255) return std::nullopt;
        at = next;
    }
    if (at == end) return key;
    if (*at != ':') return std::nullopt;
    ++at;
    auto [next, error] = std::from_chars(at, end, key[4]);
    if (error != std::errc() || next == at || next != end || key[4] > 65535) return std::nullopt;
    return key;
}
}  // namespace

std::vector<std::string> neighboursIn(std::string_view table, std::string_view prefix) {
    std::vector<std::string> found;
    const std::string wanted = std::string(prefix) + ".";
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, hardwareType, flags;
        if (!(fields >> address >> hardwareType >> flags)) continue;
        std::string_view flagText = flags;
        // from_chars() does not accept a "0x" in base 16, so it is taken off first: "0x2" is read
        // as 2, which has the complete bit, while "0x0" is skipped.
        if (flagText.substr(0, 2) == "0x") flagText.remove_prefix(2);
        unsigned flagBits = 0;
        auto [end, error] = std::from_chars(flagText.data(), flagText.data() + flagText.size(), flagBits, 16);
        if (error != std::errc() || end != flagText.data() + flagText.size()) continue;
        if ((flagBits & kNeighbourComplete) == 0) continue;
        if (address.rfind(wanted, 0) != 0) continue;
        auto key = numericHostKey(address);
        // The last octet must be 1 to 254, which leaves out the network address .0 and the
        // broadcast address .255 of the /24.
        if (!key || (*key)[3] < 1 || (*key)[3] > 254 || (*key)[4] != 0) continue;
        found.push_back(std::move(address));
    }
    return found;
}

std::vector<std::string> kernelNeighbours(std::string_view prefix) {
    std::ifstream file("/proc/net/arp");
    if (!file) return {};
    std::string table((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return neighboursIn(table, prefix);
}

std::vector<std::string> probeOrder(std::string_view prefix, const std::vector<std::string>& neighbours) {
    std::vector<std::string> order;
    order.reserve(254);
    std::set<std::string> taken;
    const std::string base = std::string(prefix) + ".";
    for (const auto& host : neighbours) {
        if (host.rfind(base, 0) != 0) continue;
        auto key = numericHostKey(host);
        if (!key || (*key)[3] < 1 || (*key)[3] > 254 || (*key)[4] != 0) continue;
        // insert() reports whether the text was new, so a neighbour given twice is probed once, at
        // its first place.
        if (taken.insert(host).second) order.push_back(host);
    }
    for (int last = 1; last <= 254; ++last) {
        std::string host = base + std::to_string(last);
        if (!taken.count(host)) order.push_back(std::move(host));
    }
    return order;
}

bool hostComesBefore(std::string_view a, std::string_view b) {
    auto keyA = numericHostKey(a);
    auto keyB = numericHostKey(b);
    // Arrays compare element by element, so .2 comes before .10, and the port decides only between
    // equal addresses.
    if (keyA && keyB) return *keyA < *keyB;
    // Just one of the two is an address here, and it comes first: the answer is true exactly when
    // that one is a.
    if (keyA || keyB) return keyA.has_value();
    return a < b;
}

}  // namespace kestro::discovery
