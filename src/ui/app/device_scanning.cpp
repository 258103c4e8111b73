/*
 * Runs one LAN scan as a coroutine: it picks the network, sweeps it for boxes and adds the names
 * they announce over mDNS. The name browser starts before the sweep so that both run side by side.
 * Hosts stay bare addresses until the names are matched, and the port is folded in last.
 */
#include "ui/app/device_scanning.h"

#include "adb/connection.h"
#include "discovery/mdns_names.h"
#include "platform/tasks.h"

#include <memory>

namespace kestro::ui::app {

LanDeviceScanning::LanDeviceScanning(ScanSettings settings, std::shared_ptr<adb::ClientKey> key)
    : settings_(std::move(settings)), key_(std::move(key)) {}

std::string LanDeviceScanning::hostFor(const std::string& address, uint16_t port) {
    if (port == adb::ADBConnection::kDefaultPort) return address;
    return address + ":" + std::to_string(port);
}

asio::awaitable<std::vector<discovery::ScannedDevice>> LanDeviceScanning::scan(ScanRequest request) {
    discovery::ScanOptions options;
    // The request replaces the settings as a pair: if it names only an interface, the prefix from
    // the settings is not mixed in.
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
        // Works on a copy, and gives it the same host text that the final result will carry.
        options.onFound = [onFound = std::move(request.onFound), port](const discovery::ScannedDevice& found) {
            discovery::ScannedDevice shown = found;
            shown.host = hostFor(found.host, port);
            onFound(shown);
        };
    }
    // Names the boxes announce over mDNS, learnt while the sweep runs. A loopback network has none.
    std::unique_ptr<discovery::MdnsBrowser> browser;
    auto network = discovery::DeviceScanner::networkPrefix(options);
    // Matches only at the start: 127.0.0 is skipped, 10.127.0 is not.
    if (network && network->rfind("127.", 0) != 0) {
        std::string reason;  // without avahi-daemon the rows simply carry no announced names
        browser = discovery::MdnsBrowser::start(options.interfaceName.value_or(""), *network, reason);
    }
    auto found = co_await discovery::DeviceScanner::scan(std::move(options));
    // Waits at most 30 times 0.05 s, so 1.5 s after the sweep, and less once the browser has
    // settled.
    if (browser) {
        // The first answers take a moment; a sweep of a quiet network may be over sooner.
        for (int i = 0; i < 30 && !browser->isSettled(); ++i) co_await platform::sleepFor(0.05);
        const auto names = browser->names();
        for (auto& device : found) {
            if (auto named = discovery::preferredName(names, device.host)) {
                device.announcedName = named->name;
                device.announcedSource = named->source;
            }
        }
    }
    for (auto& device : found) device.host = hostFor(device.host, port);
    co_return found;
}

}  // namespace kestro::ui::app
