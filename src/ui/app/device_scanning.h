#pragma once

#include "adb/client_key.h"

#include "discovery/device_scanner.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestro::ui::app {

// What the device list asks of one scan.
struct ScanRequest {
    // The network to scan. When neither is set, the scanner's own setting is used.
    std::optional<std::string> prefix;         // "A.B.C"
    std::optional<std::string> interfaceName;  // the interface whose /24 is scanned
    // Host texts of the saved boxes, as the list shows them: only these may be signed for.
    std::vector<std::string> savedHosts;
    // Told about each box as soon as it was identified, on the network thread, with the host text
    // under which the list shows it.
    std::function<void(const discovery::ScannedDevice&)> onFound;
};

// What the device list asks of discovery: one scan that runs on the network thread, completes
// later with the boxes found and never fails.
class DeviceScanning {
public:
    virtual ~DeviceScanning() = default;
    virtual asio::awaitable<std::vector<discovery::ScannedDevice>> scan(ScanRequest request) = 0;
};

// Which network the application scans, as named at start. Nothing is scanned unless a prefix or
// an interface is set here or in the request: probing a network that nobody chose is not
// something the scanner does on its own.
struct ScanSettings {
    std::optional<std::string> prefix;         // "A.B.C"
    std::optional<std::string> interfaceName;  // the interface whose /24 is scanned
    uint16_t port = 5555;

    bool isConfigured() const { return prefix.has_value() || interfaceName.has_value(); }
};

// The LAN scanner of discovery, with the port folded into the hosts: a box found on another port
// than ADB's usual 5555 is listed as "A.B.C.D:PORT", which is also the address its connection
// needs.
class LanDeviceScanning : public DeviceScanning {
public:
    LanDeviceScanning(ScanSettings settings, std::shared_ptr<adb::ClientKey> key);
    asio::awaitable<std::vector<discovery::ScannedDevice>> scan(ScanRequest request) override;

    static std::string hostFor(const std::string& address, uint16_t port);
    const ScanSettings& settings() const { return settings_; }

private:
    ScanSettings settings_;
    std::shared_ptr<adb::ClientKey> key_;
};

}  // namespace kestro::ui::app
