#pragma once

#include "adb/client_key.h"

#include "discovery/device_scanner.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestro::ui::app {

// What the device list asks of discovery: one scan that runs on the network thread, completes
// later with the boxes found and never fails.
class DeviceScanning {
public:
    virtual ~DeviceScanning() = default;
    virtual asio::awaitable<std::vector<discovery::ScannedDevice>> scan() = 0;
};

// Which network the application scans. Nothing is scanned unless a prefix or an interface is set:
// probing a network that nobody chose is not something the application does on its own.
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
    asio::awaitable<std::vector<discovery::ScannedDevice>> scan() override;

    static std::string hostFor(const std::string& address, uint16_t port);
    const ScanSettings& settings() const { return settings_; }

private:
    ScanSettings settings_;
    std::shared_ptr<adb::ClientKey> key_;
};

}  // namespace kestro::ui::app
