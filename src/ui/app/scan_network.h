#pragma once

#include "discovery/local_address.h"
#include "platform/settings.h"
#include "ui/app/device_scanning.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestro::ui::app {

// One network the machine could scan: an up, non-loopback interface and the /24 of its IPv4
// address.
struct NetworkOption {
    std::string interfaceName;
    std::string prefix;  // "A.B.C"
    bool wireless = false;

    friend bool operator==(const NetworkOption&, const NetworkOption&) = default;
};

// Which network the device list scans, decided as `kestro scan` decides it: the network named at
// start (command line, environment, or saved in the settings before), else the /24 of the first
// wireless interface. A wired network is scanned only once the user chose it: where there is no
// wireless network, target() is empty and the list asks, offering options(). A choice is saved in
// the settings and wins from then on. UI thread only.
class ScanNetwork {
public:
    using InterfaceLister = std::function<std::vector<discovery::InterfaceAddress>()>;

    ScanNetwork(ScanSettings named, platform::Settings settings, InterfaceLister lister = discovery::listInterfaceAddresses);

    // The network of the next scan, as a prefix; nothing when none can be scanned without asking
    // (no wireless network, or the named interface has no IPv4 address now).
    std::optional<ScanRequest> target() const;

    // The machine's networks that the user may choose, each interface and /24 once, in the
    // system's order.
    std::vector<NetworkOption> options() const;

    // The user's choice of an interface's network, or of a typed prefix ("A.B.C"; false, and
    // nothing changes, for anything else). Both are remembered in the settings.
    void chooseInterface(const std::string& name);
    bool choosePrefix(const std::string& prefix);

private:
    ScanSettings named_;
    platform::Settings settings_;
    InterfaceLister lister_;
};

}  // namespace kestro::ui::app
