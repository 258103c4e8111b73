#pragma once

#include "cli/box_command.h"
#include "cli/cli.h"
#include "platform/runtime.h"

#include <optional>
#include <string>
#include <vector>

namespace kestro::cli {

// The options that stand before (or after) any command.
struct GlobalOptions {
    std::vector<std::string> serials;  // -s, once per box
    bool all = false;                  // --all: every saved device
    std::string jobs;                  // --jobs: transfers at once (checked by jobs())
    bool json = false;                 // --json
};

// What every command gets: the network thread, the console and the global options.
class CommandContext {
public:
    CommandContext(platform::Runtime& runtime, Console& console, GlobalOptions options)
        : runtime(runtime), console(console), options(std::move(options)) {}

    platform::Runtime& runtime;
    Console& console;
    const GlobalOptions options;

    // The boxes a command works on: the -s addresses (each checked, each once), every saved device
    // with --all, or else the box KESTRO_SERIAL names (ANDROID_SERIAL when KESTRO_SERIAL is not
    // set), or else the device connected last. Throws UsageError.
    std::vector<std::string> targets() const;
    // The one box of a command that works on one box only. Throws UsageError for several.
    std::string singleTarget(const char* command) const;
    // --jobs, 4 when not given. Throws UsageError for anything but a whole number from 1 to 1000.
    size_t jobs() const;
    // The report for a command on these boxes: JSON lines with --json and only then; otherwise one
    // box as always, and several boxes (or --all) in the live table on a terminal that can move
    // its cursor, in plain lines elsewhere.
    ReportStyle reportStyle(size_t boxCount) const;
};

// The default box that the environment names: KESTRO_SERIAL, or ANDROID_SERIAL when KESTRO_SERIAL
// is not set at all; nothing for an empty value.
std::optional<std::string> defaultSerialFromEnvironment();

// The address a person typed, checked (adb::parseDeviceAddress): its identity text, or UsageError
// with "地址不对：…" / "端口不对：…".
std::string checkedAddress(const std::string& text);

}  // namespace kestro::cli
