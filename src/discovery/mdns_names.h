#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestro::discovery {

// A name that a box tells the network over mDNS, and where it came from.
struct MdnsName {
    std::string address;  // dotted IPv4
    std::string name;     // the TXT fn= (friendly name) where the service has one, else the instance name
    std::string source;   // the service type, "_googlecast._tcp"
    std::string model;    // the TXT md=, when the service has one

    friend bool operator==(const MdnsName&, const MdnsName&) = default;
};

// The service types browsed, in the order of preference of their names: the casting and remote
// services carry the name a person gave the TV; adbd's instance names are serial-like.
inline const std::vector<std::string>& mdnsServiceTypes() {
    static const std::vector<std::string> types = {"_googlecast._tcp", "_androidtvremote2._tcp", "_adb._tcp",
                                                   "_adb-tls-connect._tcp"};
    return types;
}

// Of the names learnt for one address, the one a list shows (the most preferred source first).
std::optional<MdnsName> preferredName(const std::vector<MdnsName>& names, const std::string& address);

// Browses the mDNS service types above through the system's avahi-daemon (over D-Bus) while it
// lives, resolving each service to its IPv4 address. Its own thread runs Avahi's event loop; every
// method may be called from any thread.
class MdnsBrowser {
public:
    // Starts browsing on the interface (every interface when empty), keeping the addresses of the
    // /24 `prefix` only (all when empty). When avahi-daemon cannot be reached, nothing is started:
    // the result is null and `reason` says why.
    static std::unique_ptr<MdnsBrowser> start(const std::string& interfaceName, const std::string& prefix,
                                              std::string& reason);
    ~MdnsBrowser();
    MdnsBrowser(const MdnsBrowser&) = delete;
    MdnsBrowser& operator=(const MdnsBrowser&) = delete;

    // Every name learnt so far, in the order learnt.
    std::vector<MdnsName> names() const;
    // Waits until every browser has reported what the daemon knows and every resolution has
    // ended, or until `limit` has passed.
    void waitUntilSettled(std::chrono::milliseconds limit) const;
    // Whether that is the case now.
    bool isSettled() const;

    struct State;

private:
    explicit MdnsBrowser(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace kestro::discovery
