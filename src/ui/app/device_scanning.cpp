#include "ui/app/device_scanning.h"

#include "adb/connection.h"

namespace kestro::ui::app {

LanDeviceScanning::LanDeviceScanning(ScanSettings settings, std::shared_ptr<adb::ClientKey> key)
    : settings_(std::move(settings)), key_(std::move(key)) {}

std::string LanDeviceScanning::hostFor(const std::string& address, uint16_t port) {
    if (port == adb::ADBConnection::kDefaultPort) return address;
    return address + ":" + std::to_string(port);
}

asio::awaitable<std::vector<discovery::ScannedDevice>> LanDeviceScanning::scan(ScanRequest request) {
    discovery::ScanOptions options;
    if (request.prefix || request.interfaceName) {
        options.prefix = request.prefix;
        options.interfaceName = request.interfaceName;
    } else {
        options.prefix = settings_.prefix;
        options.interfaceName = settings_.interfaceName;
    }
    if (!options.prefix && !options.interfaceName) co_return std::vector<discovery::ScannedDevice>();
    const uint16_t port = settings_.port;
    options.port = port;
    options.key = key_;
    options.savedHosts = discovery::DeviceScanner::savedAddresses(request.savedHosts, port);
    if (request.onFound) {
        options.onFound = [onFound = std::move(request.onFound), port](const discovery::ScannedDevice& found) {
            discovery::ScannedDevice shown = found;
            shown.host = hostFor(found.host, port);
            onFound(shown);
        };
    }
    auto found = co_await discovery::DeviceScanner::scan(std::move(options));
    for (auto& device : found) device.host = hostFor(device.host, port);
    co_return found;
}

}  // namespace kestro::ui::app
