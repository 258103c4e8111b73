#pragma once

#include "cli/command_context.h"

#include <string>
#include <vector>

namespace kestro::cli {

// The commands that work on one box or on many at once (-s more than once, --all): their
// arguments are checked, and local files read, before any box is connected.

struct InstallRequest {
    std::vector<std::string> files;  // installed in this order, over one connection per box
    bool downgrade = false;          // the package manager's -d
    bool replace = false;            // uninstall a package of another signature, then install again
};

int runKeys(const CommandContext& context, const std::vector<std::string>& names);
int runText(const CommandContext& context, const std::vector<std::string>& words);
int runInstall(const CommandContext& context, const InstallRequest& request);
int runUninstall(const CommandContext& context, const std::string& package);
int runPush(const CommandContext& context, const std::string& local, std::string remote);
// `timeout` as typed after --timeout; empty for the default.
int runShell(const CommandContext& context, const std::vector<std::string>& words, const std::string& timeout);
int runReboot(const CommandContext& context);

// The key names and codes of the remote, for help texts and errors.
std::string keyNameList();

}  // namespace kestro::cli
