#pragma once

// The package manager's install, shared by `pm install PATH` (a file the client pushed first) and
// the streamed install of `cmd package install -S SIZE` (a session file the box wrote from the
// stream), so that both check a package the same way and give the same verdicts.

#include "tvbox/shell.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestro::tvbox {

struct PackageInstall {
    std::string verdict;   // "Success" or "Failure [CODE…]", as a device prints it
    nlohmann::json event;  // the "install" event, to be recorded by the caller
};

// Where the package's bytes are while it is installed.
enum class PackageSource {
    pushedFile,   // a file the client left in the data folder: storing the package copies it
    sessionFile,  // the install session's own file: storing the package moves it
};

// Installs the package in `hostPath` (nothing: the device path lies outside the data folder),
// named `devicePath` in the event. `flags` are the install's options as given (-r, -d, …).
PackageInstall installPackage(ShellEnvironment& env, const std::optional<std::filesystem::path>& hostPath,
                              const std::string& devicePath, const std::vector<std::string>& flags,
                              PackageSource source);

// The bytes of the regular files below `folder` (0 when there is none).
uint64_t bytesBelow(const std::filesystem::path& folder);
// What the box holds in /data/local/tmp.
uint64_t temporaryBytes(const std::filesystem::path& dataRoot);
// The storage still free: the configured free space less what /data/local/tmp and /data/app hold.
// Nothing when the box has no limit.
std::optional<uint64_t> freeStorage(ShellEnvironment& env);

}  // namespace kestro::tvbox
