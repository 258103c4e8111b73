/*
 * Turns the global options into what a command needs: its boxes, its number of transfers and its
 * report style. Mistakes in what the person typed are thrown as UsageError. The saved devices are
 * read only when neither -s nor the environment settles the choice, or when --all asks for them.
 */
#include "cli/command_context.h"

#include "adb/address.h"
#include "cli/errors.h"
#include "platform/settings.h"
#include "store/device_store.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace kestro::cli {

// Returning the identity text lets targets() compare addresses as plain strings.
std::string checkedAddress(const std::string& text) {
    try {
        return adb::parseDeviceAddress(text).identity;
    } catch (const adb::AddressError& e) {
        throw UsageError(e.what());
    }
}

std::optional<std::string> defaultSerialFromEnvironment() {
    // adb's variable counts only when ours is not set at all.
    for (const char* name : {"KESTRO_SERIAL", "ANDROID_SERIAL"}) {
        if (const char* value = std::getenv(name)) {
            if (*value != '\0') return std::string(value);
            // An empty KESTRO_SERIAL ends the search, so it switches off ANDROID_SERIAL too.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Never returns an empty list: each branch yields at least one host or throws.
std::vector<std::string> CommandContext::targets() const {
    std::vector<std::string> hosts;
    if (options.all) {
        store::DeviceStore store(platform::Settings::standard());
        for (const auto& device : store.devices()) hosts.push_back(device.host);
        if (hosts.empty()) throw UsageError("没有保存的设备，--all 没有可以操作的设备（kestro add 地址 可以添加）");
    } else if (!options.serials.empty()) {
        for (const auto& serial : options.serials) hosts.push_back(checkedAddress(serial));
    } else if (auto named = defaultSerialFromEnvironment()) {
        return {checkedAddress(*named)};
    } else {
        store::DeviceStore store(platform::Settings::standard());
        if (auto host = store.lastConnectedHost()) return {*host};
        throw UsageError("没有指定设备：请用 “kestro -s 地址 …” 指定，或先运行 “kestro connect 地址”");
    }
    // A box named twice is worked on once, where it was first named.
    std::vector<std::string> unique;
    for (auto& host : hosts) {
        if (std::find(unique.begin(), unique.end(), host) == unique.end()) unique.push_back(std::move(host));
    }
    return unique;
}

// --all is refused even when just one device is saved, so the command does not begin to fail when
// a second one is added.
std::string CommandContext::singleTarget(const char* command) const {
    auto hosts = targets();
    if (hosts.size() > 1 || options.all) {
        throw UsageError(std::string("kestro ") + command + " 一次只能对一台设备：请只写一个 -s");
    }
    return hosts.front();
}

size_t CommandContext::jobs() const {
    if (options.jobs.empty()) return 4;
    size_t value = 0;
    const char* first = options.jobs.data();
    const char* last = first + options.jobs.size();
    auto [end, error] = std::from_chars(first, last, value);
    // from_chars stops at the first character that is no digit, so "4x" is caught by end != last;
    // "-1" and "+4" fail at once, and a number too large for size_t sets the error.
    if (error != std::errc() || end != last || value < 1 || value > 1000) {
        throw UsageError("--jobs 要是 1 到 1000 的整数（不是 " + options.jobs + "）");
    }
    return value;
}

ReportStyle CommandContext::reportStyle(size_t boxCount) const {
    if (options.json) return ReportStyle::jsonLines;
    // --all with a single saved device still gets the report for several boxes.
    if (boxCount == 1 && !options.all) return ReportStyle::singleBox;
    return console.outIsTerminal ? ReportStyle::liveTable : ReportStyle::plainLines;
}

}  // namespace kestro::cli
