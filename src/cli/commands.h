#pragma once

#include "cli/command_context.h"

#include <optional>
#include <string>

namespace kestro::cli {

// The commands that work on one box, on the saved devices or on the network. Each returns the
// exit status, or throws UsageError / CommandError / the core's errors, whose texts
// runCommandLine() prints.

// Saved devices (saved_devices.cpp).
int runConnect(const CommandContext& context, const std::string& host);
int runDevices(const CommandContext& context, bool json);
int runAdd(const CommandContext& context, const std::string& host, const std::optional<std::string>& name);
int runRemove(const CommandContext& context, const std::string& host);
int runClear(const CommandContext& context);

// This computer's key (fingerprint_command.cpp).
int runFingerprint(const CommandContext& context);
// Reads (or makes) the client key before a command needs it, and tells on stderr when the key file
// held no key and was kept aside: a new key means every TV asks to allow it again. A key that
// cannot be had raises its ADBKeyError.
void loadClientKey(Console& console);

// The terminal as a remote control (remote_command.cpp).
int runRemote(const CommandContext& context);

// The helper input method on the box (helper_command.cpp). `helperDir` as typed after
// --helper-dir; empty for the default.
int runHelperStatus(const CommandContext& context);
int runHelperInstall(const CommandContext& context, const std::string& helperDir);
int runHelperRemove(const CommandContext& context);

// Boxes on the network (scan_command.cpp). `port` as typed after --port; empty for 5555.
int runScan(const CommandContext& context, const std::string& prefix, const std::string& interfaceName,
            const std::string& port, bool json);

}  // namespace kestro::cli
