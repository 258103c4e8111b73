/*
 * Carries out the commands that connect to a box and list, add, remove or clear the saved devices.
 * Each command opens its own DeviceStore on the standard settings, so nothing is kept in memory
 * from one command to the next. Changes run as a callback inside saveDevices, and the success
 * message is printed only after that returns, so a failed save never reports success. Listing only
 * reads the store, as JSON lines or as an aligned table.
 */
#include "adb/connection.h"
#include "cli/box_text.h"
#include "cli/commands.h"
#include "cli/connected_box.h"
#include "cli/errors.h"
#include "platform/app_dirs.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "store/box_name.h"
#include "store/device_store.h"

#include "cli/json_lines.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace kestro::cli {

namespace {

std::string localTimeText(std::chrono::system_clock::time_point time) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    ::localtime_r(&seconds, &parts);
    std::ostringstream text;
    text << std::put_time(&parts, "%Y-%m-%d %H:%M");
    return text.str();
}

std::string isoTimeText(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Both steps round down rather than towards zero, so a time before 1970 gets the right second:
    // -1 ms falls in second -1, which is 23:59:59 of the day before.
    auto milliseconds = floor<std::chrono::milliseconds>(time);
    std::time_t seconds = system_clock::to_time_t(floor<std::chrono::seconds>(milliseconds));
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    std::ostringstream text;
    // The double remainder keeps the fraction between 0 and 999 for negative counts too: -1 gives
    // (-1 + 1000) % 1000 = 999. Width and fill turn 7 into 007.
    text << std::put_time(&parts, "%Y-%m-%dT%H:%M:%S") << '.' << std::setw(3) << std::setfill('0')
         << (milliseconds.time_since_epoch().count() % 1000 + 1000) % 1000 << 'Z';
    return text.str();
}

// Runs a command's change of the saved devices. Whatever keeps it from being saved (the folder, the
// file, the disk) is reported as a failed save, so that nothing that follows claims it worked.
template <class Change>
void saveDevices(Change change) {
    // Only SavedStateError is translated. Anything else the change throws passes through
    // unaltered, which runRemove relies on for its own message.
    try {
        change();
    } catch (const platform::SavedStateError& error) {
        std::string text = error.what();
        // Looks for the prefix at position 0 only, so a message that already has it does not get
        // it twice.
        if (text.rfind("保存失败：", 0) != 0) text = "保存失败：" + text;
        throw CommandError(text);
    }
}

}  // namespace

int runConnect(const CommandContext& context, const std::string& hostArgument) {
    std::string argument = platform::trimmed(hostArgument);
    if (!argument.empty() && !context.options.serials.empty() && argument != platform::trimmed(context.options.serials.front())) {
        throw UsageError("connect 的地址 " + argument + " 和 -s 指定的 " + platform::trimmed(context.options.serials.front()) +
                         " 不一样，请只写一个");
    }
    const std::string host = argument.empty() ? context.singleTarget("connect") : checkedAddress(argument);
    // Connecting comes before any change to the store: if it throws, nothing is saved.
    ConnectedBox connection(context.runtime, context.console, host, true);

    // The store is read only now, after the handshake (which may wait for a person at the TV), so
    // that what another process saved meanwhile is kept.
    saveDevices([&] {
        store::DeviceStore store(platform::Settings::standard());
        // Stays empty for a host that was not saved before, which lets nameAfterConnecting tell a
        // new box from one that already has a name.
        std::optional<std::string> savedName;
        for (const auto& saved : store.devices()) {
            if (saved.host == host) {
                savedName = saved.name;
                break;
            }
        }
        store::TVDevice device;
        device.host = host;
        device.name = store::nameAfterConnecting(host, savedName, connection->deviceModel());
        store.markConnected(device);
    });

    context.console.out << "已连接到 " << connection.shownName() << "\n";
    return 0;
}

int runDevices(const CommandContext& context, bool json) {
    auto& out = context.console.out;
    store::DeviceStore store(platform::Settings::standard());
    const auto& last = store.lastConnectedHost();
    if (json) {
        for (const auto& device : store.devices()) {
            auto line = jsonLine("device");
            line["box"] = device.host;
            line["name"] = device.name;
            // Left out altogether for a device that was never connected, so readers of the JSON
            // must expect the key to be missing.
            if (device.lastConnected) line["last_connected"] = isoTimeText(*device.lastConnected);
            line["default"] = last && *last == device.host;
            out << jsonLineText(line) << "\n";
        }
        return 0;
    }
    if (store.devices().empty()) {
        // Goes to the error stream so that standard output stays empty for a program reading the
        // list.
        context.console.err << "没有保存的设备（kestro add 地址 可以添加）\n";
        return 0;
    }
    // The first pass measures the same shownText form that the second prints; measuring the raw
    // text could misalign the columns.
    size_t hostWidth = 0;
    size_t nameWidth = 0;
    for (const auto& device : store.devices()) {
        hostWidth = std::max(hostWidth, displayWidth(shownText(device.host)));
        nameWidth = std::max(nameWidth, displayWidth(shownText(device.name)));
    }
    bool marked = false;
    for (const auto& device : store.devices()) {
        // The default device is the first entry with the last connected host, as the app shows it.
        bool isDefault = !marked && last && *last == device.host;
        marked = marked || isDefault;
        out << (isDefault ? "* " : "  ") << padded(shownText(device.host), hostWidth) << "  " << padded(shownText(device.name), nameWidth)
            << "  " << (device.lastConnected ? "上次连接 " + localTimeText(*device.lastConnected) : "从未连接") << "\n";
    }
    if (marked) out << "（* 为默认设备：不写 -s 时用它）\n";
    return 0;
}

int runAdd(const CommandContext& context, const std::string& hostArgument, const std::optional<std::string>& nameArgument) {
    if (platform::trimmed(hostArgument).empty()) throw UsageError("地址不能为空");
    const std::string host = checkedAddress(hostArgument);
    // Without --name the address doubles as the name. A --name made only of spaces trims to
    // nothing and is refused below.
    std::string name = nameArgument ? platform::trimmed(*nameArgument) : host;
    if (name.empty()) throw UsageError("--name 不能为空");
    saveDevices([&] {
        store::DeviceStore store(platform::Settings::standard());
        store::TVDevice device;
        device.host = host;
        device.name = name;
        store.save(device);
    });
    context.console.out << "已保存 " << host << "（" << name << "）\n";
    return 0;
}

int runRemove(const CommandContext& context, const std::string& hostArgument) {
    // Not checked as an address: whatever was saved, however it looks, can be removed.
    std::string host = platform::trimmed(hostArgument);
    saveDevices([&] {
        store::DeviceStore store(platform::Settings::standard());
        bool saved = std::any_of(store.devices().begin(), store.devices().end(),
                                 [&](const store::TVDevice& device) { return device.host == host; });
        // A host remembered as the last connected one can be removed even when no saved entry has
        // it any more.
        bool wasDefault = store.lastConnectedHost() == host;
        if (!saved && !wasDefault) throw CommandError("没有保存这个设备：" + shownText(host));
        store::TVDevice device;
        device.host = host;
        store.remove(device);
    });
    context.console.out << "已删除 " << shownText(host) << "\n";
    return 0;
}

int runClear(const CommandContext& context) {
    // Lives outside the callback so that the number is still there for the message after the save.
    size_t count = 0;
    saveDevices([&] {
        store::DeviceStore store(platform::Settings::standard());
        count = store.clearAll();
    });
    context.console.out << "已清空 " << count << " 个保存的设备\n";
    return 0;
}

}  // namespace kestro::cli
