#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::tvbox {

class DeviceState;

// How the box's package manager behaves.
struct PackageManagerOptions {
    double installSeconds = 0;   // time one `pm install` takes
    // e.g. "INSTALL_FAILED_INSUFFICIENT_STORAGE": every install fails with it, in the words a
    // device uses for that code
    std::string failure;
    bool dropConnection = false; // the box drops the client's connection while `pm install` runs
    // The storage free in /data when the box holds no files in /data/local/tmp and no installed
    // packages; each byte there takes from it. Nothing: as much as the host has.
    std::optional<uint64_t> freeSpace;
};

// What the shell needs from the box that runs it. One environment per box; the shell never
// touches the host system beyond the box's data folder.
class ShellEnvironment {
public:
    virtual ~ShellEnvironment() = default;
    virtual const std::filesystem::path& dataRoot() const = 0;
    // System properties (ro.product.model, …) for getprop.
    virtual const std::map<std::string, std::string>& properties() const = 0;
    // What one `input` run takes before its keys or text arrive: a start cost, plus a random
    // share of the jitter.
    virtual double inputDelaySeconds() const = 0;
    virtual double inputJitterSeconds() const = 0;
    virtual const PackageManagerOptions& packageManager() const = 0;
    virtual bool rebootRefused() const = 0;                  // `reboot` fails with EPERM
    virtual DeviceState& device() = 0;                       // packages, settings, input methods
    virtual void recordEvent(nlohmann::json event) = 0;      // one line of the event log ("event": name, …)
    virtual void reboot() = 0;                               // drop every connection, refuse new ones a while
    virtual void dropConnection() = 0;                       // drop the connection that runs this shell
};

// Maps a device path ("/data/local/tmp/x.apk", or relative to "/") into the box's data folder.
// Nothing outside the folder is reachable: ".." that would climb out, and symbolic links, give nothing.
std::optional<std::filesystem::path> resolveDevicePath(const std::filesystem::path& root, std::string_view devicePath);

// What the client sends to a running shell: pieces of its standard input, until it closes that
// input. Lives on the box's executor.
class ShellInput {
public:
    void push(std::string bytes);
    void close();
    bool closed() const { return closed_; }
    size_t queued() const { return queued_; }
    // Called each time a reader has taken a piece, so that the sender may be let go on.
    std::function<void()> onTaken;

    // The next piece, or nothing once the input is closed and every piece has been taken. Ends with
    // the cancellation error when the reader is cancelled while it waits.
    asio::awaitable<std::optional<std::string>> next();

private:
    void wake();

    std::deque<std::string> pieces_;
    size_t queued_ = 0;
    bool closed_ = false;
    std::shared_ptr<void> waiter_;  // the OneShot a waiting reader sleeps on
};

// The box's small shell: the subset of sh that ADB clients send (see parseCommandLine for the
// syntax), with the built-in commands echo, cat, rm, ls, getprop, sleep, reboot, exit, true,
// false, ":" and the device's tools input, pm, ime and settings. It never runs host commands.
class Shell {
public:
    using Output = std::function<asio::awaitable<void>(std::string)>;
    explicit Shell(ShellEnvironment& env);

    // Runs one command line (as received after "shell:"), sending its output (standard output and
    // standard error after redirections) to `out` as it is produced. Returns the last exit status.
    asio::awaitable<int> run(std::string_view commandLine, Output out);
    // The same with standard error apart, and standard input from `input` (none: empty input).
    asio::awaitable<int> run(std::string_view commandLine, Output out, Output err, std::shared_ptr<ShellInput> input);

    // An interactive session on a terminal: a prompt, a line read with echo and editing
    // (Backspace, Ctrl-U), then the line run; Ctrl-C drops the line being typed or stops the
    // running command (status 130), Ctrl-D on an empty line or `exit` ends the session, as does the
    // end of the input. Output uses "\n" for line breaks; the terminal adds the carriage returns.
    // Returns the last exit status.
    asio::awaitable<int> interact(Output terminal, std::shared_ptr<ShellInput> input);

private:
    ShellEnvironment& env_;
};

}  // namespace kestro::tvbox
