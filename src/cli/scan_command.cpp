#include "adb/connection.h"
#include "cli/box_text.h"
#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/json_lines.h"
#include "discovery/device_scanner.h"
#include "discovery/local_address.h"
#include "keys/key_manager.h"
#include "platform/settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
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
    // in the middle of the handshakes. A key that cannot be made only costs the model names.
    try {
        keys::ADBKeyManager::shared().privateKey();
    } catch (...) {
    }
    context.console.err << "正在扫描 " << *network << ".1 到 " << *network << ".254 的端口 " << port << " …" << std::endl;

    auto found = context.runtime.runSync(discovery::DeviceScanner::scan(options));
    auto address = [port](const std::string& host) {
        return port == adb::ADBConnection::kDefaultPort ? host : host + ":" + std::to_string(port);
    };
    if (json || context.options.json) {
        for (const auto& device : found) {
            auto line = jsonLine("found");
            line["box"] = address(device.host);
            line["model"] = device.model;
            out << jsonLineText(line) << "\n";
        }
        return 0;
    }
    if (found.empty()) {
        context.console.err << "没有找到设备\n";
        return 0;
    }
    size_t width = 0;
    for (const auto& device : found) width = std::max(width, displayWidth(address(device.host)));
    for (const auto& device : found) out << padded(address(device.host), width) << "  " << shownText(device.model) << "\n";
    return 0;
}

}  // namespace kestro::cli
