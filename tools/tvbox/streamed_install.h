#pragma once

// The box's side of a package streamed into the package manager: `exec:cmd package 'install' …
// -S SIZE` (or its abb_exec form) is followed on the same stream by exactly SIZE bytes of the
// package, and the package manager answers with its verdict line. The bytes go into a session file
// of the package manager's own, never into /data/local/tmp.

#include "tvbox/package_manager.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::tvbox {

struct StreamedInstallRequest {
    uint64_t size = 0;
    std::vector<std::string> flags;  // the install's options other than -S, as given
};

// The request in an OPEN's payload (up to its end, zero bytes included): "exec:cmd package
// 'install' [OPTIONS] -S SIZE" in shell words, or, with `abbExec`, "abb_exec:package" followed by
// "install", the options, "-S" and SIZE, each after a zero byte. Nothing for any other service, or
// an install without -S (one that would read its input up to its end, which the box does not take).
std::optional<StreamedInstallRequest> parseStreamedInstall(std::span<const uint8_t> payload, bool abbExec);

// One streamed install: the session file, the bytes it still expects and what /data/local/tmp held
// meanwhile. Used on the connection's thread only.
class InstallSession {
public:
    InstallSession(ShellEnvironment& env, StreamedInstallRequest request);
    // Removes the session's folder; the installed package has its own copy by then.
    ~InstallSession();
    InstallSession(const InstallSession&) = delete;
    InstallSession& operator=(const InstallSession&) = delete;

    // Takes the next bytes of the stream; what comes after the announced size is dropped, as the
    // package manager reads no further.
    void write(std::span<const uint8_t> bytes);
    bool complete() const { return received_ >= request_.size; }
    uint64_t received() const { return received_; }
    // Installs what arrived and returns the verdict and the event. Called once, when complete.
    PackageInstall finish(ShellEnvironment& env);

private:
    void sampleTemporaryBytes();

    StreamedInstallRequest request_;
    std::filesystem::path dataRoot_;
    std::string devicePath_;                 // the session file, as the package manager names it
    std::optional<std::filesystem::path> hostFolder_;
    int fd_ = -1;
    uint64_t received_ = 0;
    uint64_t nextSample_ = 0;                // received_ at which /data/local/tmp is measured again
    uint64_t temporaryPeak_ = 0;
    std::optional<std::string> refusal_;     // a verdict decided before the package was read
    // The SHA-256 of what arrived, for the event: tests and benchmarks check the package by it.
    struct Hash;
    std::unique_ptr<Hash> hash_;
};

}  // namespace kestro::tvbox
