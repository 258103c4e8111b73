#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

namespace kestro::adb {

class ADBConnection;

// What a command's output means besides its exit status.
enum class CommandOutput {
    result,            // what the command answers (`getprop`, `pm list packages`): kept and returned
    failureWhenShown,  // the command prints nothing when it works (`input`, `reboot`): output that
                       // shows a failure (actionFailure()) fails the command, whatever its status
};

// The marker of the status line that runCheckedCommand() appends.
inline constexpr const char* kCommandStatusMarker = "KESTRO_RC=";

// Runs a shell command with a line that reports its exit status appended, and judges the outcome,
// so that a command the device refused is never taken for one that worked. Returns the output
// without the status line. Throws ADBError::refused with the device's line that says what went
// wrong (or the exit status, when no line says it) for a failure, ADBError::notConnected when the
// connection dropped before the status came, and ADBError::timeout when `timeout` seconds passed
// first.
asio::awaitable<std::string> runCheckedCommand(std::shared_ptr<ADBConnection> connection, std::string command,
                                               double timeout, CommandOutput meaning);

// The same for a command that reports its own status as its last line, "MARKER<status>".
asio::awaitable<std::string> runMarkedCommand(std::shared_ptr<ADBConnection> connection, std::string markedCommand,
                                              std::string marker, double timeout, CommandOutput meaning);

}  // namespace kestro::adb
