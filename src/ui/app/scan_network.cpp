#include "ui/app/scan_network.h"

#include "discovery/device_scanner.h"

namespace kestro::ui::app {

ScanNetwork::ScanNetwork(ScanSettings named, platform::Settings settings, InterfaceLister lister)
    : named_(std::move(named)), settings_(std::move(settings)), lister_(std::move(lister)) {}

std::optional<ScanRequest> ScanNetwork::target() const {
    ScanRequest request;
    if (named_.prefix) {
        request.prefix = named_.prefix;
        return request;
    }
    // An interface is looked up here, at every scan, so that its network follows a new address
    // (and one that has none yet leads to the question again).
    auto address = discovery::chooseInterfaceAddress(lister_(), named_.interfaceName);
    if (!address) return std::nullopt;
    request.prefix = discovery::networkPrefixOf(*address);
    if (!request.prefix) return std::nullopt;
    return request;
}

std::vector<NetworkOption> ScanNetwork::options() const {
    std::vector<NetworkOption> found;
    for (const auto& entry : lister_()) {
        if (!entry.up || entry.loopback || !entry.ipv4) continue;
        auto prefix = discovery::networkPrefixOf(entry.address);
        if (!prefix) continue;
        NetworkOption option{entry.name, *prefix, entry.wireless};
        bool known = false;
        for (const auto& each : found) known = known || each == option;
        if (!known) found.push_back(std::move(option));
    }
    return found;
}

void ScanNetwork::chooseInterface(const std::string& name) {
    named_ = ScanSettings{std::nullopt, name, named_.port};
    // A saved prefix would win over the interface, so it goes.
    settings_.remove(discovery::DeviceScanner::kPrefixSettingKey);
    settings_.setString(discovery::DeviceScanner::kInterfaceSettingKey, name);
}

bool ScanNetwork::choosePrefix(const std::string& prefix) {
    if (!discovery::isValidNetworkPrefix(prefix)) return false;
    named_ = ScanSettings{prefix, std::nullopt, named_.port};
    settings_.setString(discovery::DeviceScanner::kPrefixSettingKey, prefix);
    settings_.remove(discovery::DeviceScanner::kInterfaceSettingKey);
    return true;
}

}  // namespace kestro::ui::app
