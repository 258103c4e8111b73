#include "ui/app/device_scanning.h"

#include "adb/connection.h"

namespace kestro::ui::app {

LanDeviceScanning::LanDeviceScanning(ScanSettings settings, std::shared_ptr<adb::ClientKey> key)
    : settings_(std::move(settings)), key_(std::move(key)) {}

std::string LanDeviceScanning::hostFor(const std::string& address, uint16_t port) {
    if (port == adb::ADBConnection::kDefaultPort) return address;
    return address + ":" + std::to_string(port);
}

asio::awaitable<std::vector<discovery::ScannedDevice>> LanDeviceScanning::scan() {
    if (!settings_.isConfigured()) co_return std::vector<discovery::ScannedDevice>();
    discovery::ScanOptions options;
    options.prefix = settings_.prefix;
    options.interfaceName = settings_.interfaceName;
    options.port = settings_.port;
    options.key = key_;
    auto found = co_await discovery::DeviceScanner::scan(std::move(options));
    for (auto& device : found) device.host = hostFor(device.host, settings_.port);
    co_return found;
}

}  // namespace kestro::ui::app
