#pragma once

#include "tvbox/shell.h"

#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestro::tvbox {

// What a built-in command of the box's shell gets from the shell that runs it: its output
// descriptors (after the command's redirections) and the box.
class CommandContext {
public:
    virtual ~CommandContext() = default;
    virtual ShellEnvironment& env() = 0;
    virtual asio::awaitable<void> print(std::string text) = 0;       // standard output
    virtual asio::awaitable<void> printError(std::string text) = 0;  // standard error
    // The next piece of standard input; nothing at its end (an empty input ends at once).
    virtual asio::awaitable<std::optional<std::string>> readInput() { co_return std::nullopt; }

    // The host file behind a device path, when it stays inside the data folder.
    std::optional<std::filesystem::path> resolve(const std::string& devicePath) {
        return resolveDevicePath(env().dataRoot(), devicePath);
    }
};

using CommandArguments = std::vector<std::string>;  // the command's name first

// Waits; ends early when the command is cancelled (its stream closed).
asio::awaitable<void> sleepSeconds(double seconds);
// The words from `from` on, joined with single spaces.
std::string joinWords(const std::vector<std::string>& words, size_t from);

// File commands, inside the box's data folder.
asio::awaitable<int> runCat(CommandContext& context, CommandArguments arguments);
asio::awaitable<int> runRm(CommandContext& context, CommandArguments arguments);
asio::awaitable<int> runLs(CommandContext& context, CommandArguments arguments);

// The device's tools that the shell offers besides its own small commands. Each returns the exit
// status and prints what the tool on a device prints.
asio::awaitable<int> runInput(CommandContext& context, CommandArguments arguments);           // input
asio::awaitable<int> runPackageManager(CommandContext& context, CommandArguments arguments);  // pm
// `cmd package …`: the package manager's service, as `pm …`.
asio::awaitable<int> runCommandService(CommandContext& context, CommandArguments arguments);  // cmd
asio::awaitable<int> runInputMethods(CommandContext& context, CommandArguments arguments);    // ime
asio::awaitable<int> runSettings(CommandContext& context, CommandArguments arguments);        // settings

}  // namespace kestro::tvbox
