#pragma once

#include "adb/connection.h"
#include "platform/settings.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::discovery {

// A box found on the network: its dotted address and its model name ("Android TV" when it told
// none).
struct ScannedDevice {
    std::string host;
    std::string model;
    // The box asked for authentication and the scan gave it none (or it refused the one it got):
    // connecting to it will ask the TV to allow our key.
    bool needsAuthorization = false;
    // The name the box announces over mDNS and the service type that carried it, when one was
    // learnt (filled in by callers that browse).
    std::string announcedName;
    std::string announcedSource;

    // What a list shows: the box's own model, or where it told none the name it announces.
    const std::string& shownName() const {
        return model == kFallbackModelName && !announcedName.empty() ? announcedName : model;
    }
    static constexpr const char* kFallbackModelName = "Android TV";

    const std::string& id() const { return host; }
    friend bool operator==(const ScannedDevice&, const ScannedDevice&) = default;
};

// Watches the port probes as they start and end (instrumentation for tests and benchmarks).
// Both calls run on the network thread.
struct ProbeMonitor {
    std::function<void(const std::string& host)> willProbe;
    std::function<void(const std::string& host, bool open)> didProbe;
};

// Which network a scan covers and how it asks the boxes found there.
struct ScanOptions {
    // The /24 to probe, as "A.B.C". When absent, the network of the interface below.
    std::optional<std::string> prefix;
    // The interface whose IPv4 network is scanned. When absent, the first up wireless interface
    // with an IPv4 address; a wired network is scanned only when named (chooseInterfaceAddress()).
    std::optional<std::string> interfaceName;
    uint16_t port = adb::ADBConnection::kDefaultPort;
    // The key that signs for the saved boxes below; nobody else is sent a signature or the key.
    std::shared_ptr<adb::ClientKey> key;
    // Addresses (dotted, as the scan reports them) of boxes the user saved. A box on one of them
    // that asks for authentication gets one signature; every other box gets none.
    std::set<std::string> savedHosts;
    // Addresses probed before the rest of the network. When absent, the complete entries of the
    // kernel's neighbour table that lie in the scanned network.
    std::optional<std::vector<std::string>> neighbours;
    // Told about each box as soon as its model is known, on the network thread, in the order in
    // which they were identified.
    std::function<void(const ScannedDevice&)> onFound;
    ProbeMonitor monitor;
};

// Finds ADB boxes on the local /24: a TCP probe of addresses 1 to 254 (known neighbours first),
// and for every host that answered, as soon as it did, a CNXN to learn its model from the box's
// own CNXN. A scan never hands our key to a box nobody chose: a box that asks for authentication
// is closed and listed as needing authorization, unless it is a saved box, which gets one
// signature and never the public key (so a scan never makes a TV show its prompt). No instances
// and no state.
class DeviceScanner {
public:
    static constexpr int kMaxProbesInFlight = 32;
    static constexpr const char* kFallbackModel = ScannedDevice::kFallbackModelName;

    // Settings that choose the scanned network on a machine with several interfaces (or none
    // that should be scanned): a "A.B.C" prefix wins over an interface name.
    static constexpr std::string_view kPrefixSettingKey = "com.kestro.scanPrefix";
    static constexpr std::string_view kInterfaceSettingKey = "com.kestro.scanInterface";
    static ScanOptions optionsFromSettings(const platform::Settings& settings);

    // The prefix that a scan with these options probes, or nothing (no usable interface, or an
    // explicit prefix that is not "A.B.C").
    static std::optional<std::string> networkPrefix(const ScanOptions& options);

    // The found boxes sorted by address (numerically: .2 before .10). Never fails: no network
    // gives an empty list, and a box whose handshake fails is listed as "Android TV".
    static asio::awaitable<std::vector<ScannedDevice>> scan(ScanOptions options = {});

    // The addresses prefix.1 to prefix.254 that accept a TCP connection on `port`, in the order in
    // which their probes finished. At most kMaxProbesInFlight probes are pending at any moment,
    // each for at most the probe timeout. Never fails.
    static asio::awaitable<std::vector<std::string>> probePorts(std::string prefix,
                                                                uint16_t port = adb::ADBConnection::kDefaultPort,
                                                                ProbeMonitor monitor = {});

    // Whether a TCP connection to host:port is established within `timeout` seconds. The connect
    // runs non-blocking on the caller's executor. Any failure (an address that is not dotted IPv4,
    // a refusal, the timeout, cancellation) is false.
    static asio::awaitable<bool> isPortOpen(std::string host, uint16_t port, double timeout);

    // What the box on host:port says to a CNXN within the scan's handshake time; see the class
    // comment for what a box asking for authentication gets. A null key signs for nobody.
    static asio::awaitable<ScannedDevice> queryModel(std::string host, uint16_t port,
                                                     std::shared_ptr<adb::ClientKey> signingKey);

    // The saved host texts that name a box on `port` of a dotted address, as the scan reports
    // them: "A.B.C.D" when the port is the usual one, otherwise "A.B.C.D:PORT" becomes "A.B.C.D".
    static std::set<std::string> savedAddresses(const std::vector<std::string>& savedHosts, uint16_t port);

    // This machine's IPv4 address on the scanned interface (see ScanOptions::interfaceName).
    static std::optional<std::string> localWiFiIP(const std::optional<std::string>& interfaceSetting = std::nullopt);
};

}  // namespace kestro::discovery

