#pragma once

#include "cli/command_context.h"

#include <optional>
#include <string>

namespace kestro::cli {

// `kestro shell` on one box. With the device's shell protocol v2 the command's exit status becomes
// ours, standard input is forwarded (its end closes the command's input) and standard error stays
// apart; without it the status comes from a status line that is never shown. An empty command on a
// terminal opens an interactive shell: the terminal in raw mode, its size sent and kept up to date,
// Ctrl-C going to the box. `timeout` seconds, when given, cut the command: status 124. Ctrl-C
// (when the console handles interrupts) stops a command: status 130.
int runShellSession(const CommandContext& context, const std::string& host, const std::string& command,
                    std::optional<double> timeout);

}  // namespace kestro::cli
