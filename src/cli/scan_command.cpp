#include "adb/connection.h"
#include "cli/box_text.h"
#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/json_lines.h"
#include "discovery/device_scanner.h"
#include "cli/live_table.h"
#include "discovery/local_address.h"
#include "discovery/mdns_names.h"
#include "discovery/scan_order.h"
#include "keys/key_manager.h"
#include "platform/settings.h"
#include "store/device_store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <ostream>

namespace kestro::cli {

namespace {
uint16_t portFrom(const std::string& text) {
    if (text.empty()) return adb::ADBConnection::kDefaultPort;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
        throw UsageError("--port 要在 1 到 65535 之间（不是 " + text + "）");
    }
    return static_cast<uint16_t>(value);
}

// Beside a box that asked for authentication: the scan gave it none, so connecting is what will
// make the TV ask.
constexpr const char* kNeedsAuthorizationNote = "（连接时要在电视上点“允许”）";

// How long the list waits for the daemon's first mDNS answers at most.
constexpr std::chrono::milliseconds kMdnsSettleLimit{1500};

// The interface whose mDNS services are browsed: the one named, else the one whose address lies in
// the scanned network; empty (every interface, the addresses filtered by network) when none does.
std::string mdnsInterfaceFor(const discovery::ScanOptions& options, const std::string& network) {
    if (options.interfaceName) return *options.interfaceName;
    for (const auto& entry : discovery::listInterfaceAddresses()) {
        if (entry.up && entry.ipv4 && !entry.loopback && discovery::networkPrefixOf(entry.address) == network) return entry.name;
    }
    return {};
}
}  // namespace

int runScan(const CommandContext& context, const std::string& prefix, const std::string& interfaceName,
            const std::string& portText, bool json) {
    auto& out = context.console.out;
    auto options = discovery::DeviceScanner::optionsFromSettings(platform::Settings::standard());
    if (!prefix.empty()) {
        if (!discovery::isValidNetworkPrefix(prefix)) {
            throw UsageError("--prefix 要写成网段的前三段，例如 192.168.1（不是 " + prefix + "）");
        }
        options.prefix = prefix;
        options.interfaceName.reset();
    } else if (!interfaceName.empty()) {
        options.prefix.reset();
        options.interfaceName = interfaceName;
    }
    const uint16_t port = portFrom(portText);
    options.port = port;
    options.key = adb::clientKeyFrom(keys::ADBKeyManager::shared());

    auto network = discovery::DeviceScanner::networkPrefix(options);
    if (!network) {
        if (options.prefix) throw CommandError("设置里的扫描网段无效：" + *options.prefix + "（应写成 192.168.1 这样）");
        if (options.interfaceName) {
            throw CommandError("网络接口 " + *options.interfaceName + " 没有可用的 IPv4 地址（不存在、没有启用，或只有 IPv6）");
        }
        throw CommandError(
            "找不到可以扫描的无线网络：不指定网络时，kestro scan 只扫描无线网络接口所在的网段，不会自己去扫有线网络。"
            "请用 --prefix 192.168.1 指定网段，或用 --interface 接口名 指定网络接口");
    }
    // Made now, on this thread: a first key would otherwise be generated on the network thread
    // in the middle of the handshakes. A key that cannot be made only means that saved boxes
    // which ask for authentication are listed without their model.
    try {
        keys::ADBKeyManager::shared().privateKey();
    } catch (...) {
    }
    {
        store::DeviceStore store(platform::Settings::standard());
        std::vector<std::string> savedHosts;
        for (const auto& device : store.devices()) savedHosts.push_back(device.host);
        options.savedHosts = discovery::DeviceScanner::savedAddresses(savedHosts, port);
    }
    context.console.err << "正在扫描 " << *network << ".1 到 " << *network << ".254 的端口 " << port << " …" << std::endl;

    // Names the boxes tell over mDNS, learnt while the sweep runs. A loopback network has no mDNS.
    std::unique_ptr<discovery::MdnsBrowser> browser;
    if (network->rfind("127.", 0) != 0) {
        std::string reason;
        browser = discovery::MdnsBrowser::start(mdnsInterfaceFor(options, *network), *network, reason);
        if (!browser) context.console.err << "没有连上 avahi-daemon（" << reason << "），这次不显示盒子在 mDNS 里的名称" << std::endl;
    }
    auto mdnsNames = [&browser] { return browser ? browser->names() : std::vector<discovery::MdnsName>{}; };

    auto address = [port](const std::string& host) {
        return port == adb::ADBConnection::kDefaultPort ? host : host + ":" + std::to_string(port);
    };
    // Every address of the network fits in this width, so lines printed early line up with later ones.
    const size_t width = displayWidth(address(*network + ".254"));
    auto line = [&](const discovery::ScannedDevice& device, const std::vector<discovery::MdnsName>& names) {
        // The box's own model wins; where it told none, the name it announces over mDNS stands in.
        auto named = discovery::preferredName(names, device.host);
        const bool modelKnown = device.model != discovery::DeviceScanner::kFallbackModel;
        std::string text = padded(address(device.host), width) + "  ";
        if (named && !modelKnown) {
            text += shownText(named->name) + "  （名称来自 mDNS " + named->source + "）";
        } else {
            text += shownText(device.model);
            if (named) text += "  （mDNS " + named->source + "：" + shownText(named->name) + "）";
        }
        if (device.needsAuthorization) text += "  " + std::string(kNeedsAuthorizationNote);
        return text;
    };
    const bool asJSON = json || context.options.json;
    // Boxes are listed as they are identified: on a terminal the list is redrawn in address order
    // each time; elsewhere each line is written as its box answered.
    std::mutex outputLock;
    std::vector<discovery::ScannedDevice> shown;
    InPlaceDrawer drawer;
    auto redraw = [&](const std::vector<discovery::MdnsName>& names) {
        std::vector<std::string> lines;
        for (const auto& each : shown) lines.push_back(line(each, names));
        out << drawer.frame({}, lines) << std::flush;
    };
    // Off a terminal a written line stays as it is, so a box without a model of its own waits for
    // the first mDNS answers (a moment) before its line goes out with the name they brought.
    std::vector<discovery::ScannedDevice> awaitingNames;
    bool namesSettled = browser == nullptr;
    std::thread nameWaiter;
    if (!asJSON && !context.console.outIsTerminal && browser) {
        nameWaiter = std::thread([&] {
            browser->waitUntilSettled(kMdnsSettleLimit);
            std::lock_guard lock(outputLock);
            namesSettled = true;
            const auto names = mdnsNames();
            for (const auto& device : awaitingNames) out << line(device, names) << std::endl;
            awaitingNames.clear();
        });
    }
    if (!asJSON) {
        options.onFound = [&](const discovery::ScannedDevice& device) {
            std::lock_guard lock(outputLock);
            if (!context.console.outIsTerminal) {
                const auto names = mdnsNames();
                const bool named = device.model != discovery::DeviceScanner::kFallbackModel ||
                                   discovery::preferredName(names, device.host).has_value();
                if (!named && !namesSettled)
                    awaitingNames.push_back(device);
                else
                    out << line(device, names) << std::endl;
                return;
            }
            auto at = std::upper_bound(shown.begin(), shown.end(), device, [](const auto& a, const auto& b) {
                return discovery::hostComesBefore(a.host, b.host);
            });
            shown.insert(at, device);
            redraw(mdnsNames());
        };
    }

    auto found = context.runtime.runSync(discovery::DeviceScanner::scan(options));
    // Answers to the first mDNS queries take a moment; a sweep of a quiet network is over sooner.
    if (nameWaiter.joinable()) nameWaiter.join();
    if (browser) browser->waitUntilSettled(kMdnsSettleLimit);
    const auto names = mdnsNames();
    if (asJSON) {
        for (const auto& device : found) {
            nlohmann::ordered_json learnt = nlohmann::ordered_json::array();
            for (const auto& name : names) {
                if (name.address != device.host) continue;
                nlohmann::ordered_json entry = {{"name", name.name}, {"source", name.source}};
                if (!name.model.empty()) entry["model"] = name.model;
                learnt.push_back(std::move(entry));
            }
            auto line = jsonLine("found");
            line["box"] = address(device.host);
            line["model"] = device.model;
            line["needs_authorization"] = device.needsAuthorization;
            line["mdns_names"] = std::move(learnt);
            out << jsonLineText(line) << "\n";
        }
        return 0;
    }
    // Names that arrived after a box's line was drawn are shown in the final frame.
    if (context.console.outIsTerminal && !shown.empty()) redraw(names);
    if (found.empty()) context.console.err << "没有找到设备\n";
    return 0;
}

}  // namespace kestro::cli
