#include "adb/services/checked_shell.h"

#include "adb/connection.h"
#include "adb/error.h"
#include "adb/services/device_output.h"
#include "adb/services/shell.h"

#include <algorithm>

namespace kestro::adb {

namespace {
// The first line with something to show, for a failure whose output says nothing recognisable.
std::optional<std::string> firstLine(std::string_view output) {
    for (size_t begin = 0; begin < output.size();) {
        size_t end = std::min(output.find('\n', begin), output.size());
        std::string line = deviceLine(output.substr(begin, end - begin));
        if (!line.empty()) return line;
        begin = end + 1;
    }
    return std::nullopt;
}
}  // namespace

asio::awaitable<std::string> runMarkedCommand(std::shared_ptr<ADBConnection> connection, std::string markedCommand,
                                              std::string marker, double timeout, CommandOutput meaning) {
    // The status line is the last thing the command prints: once it has come, the command is over
    // and the stream is closed from this end, without waiting a round trip for the device's close
    // (on Wi-Fi, several milliseconds of every key press). A device that ends the stream first, a
    // dropped connection or the deadline end the wait as well, the last two without the line.
    auto statusCame = [marker](const std::string& output) { return endsWithStatusLine(output, marker); };
    const std::string output = co_await shell(connection, std::move(markedCommand), timeout, std::move(statusCame));
    MarkedOutput marked = splitStatusMarker(output, marker);
    if (!marked.status) {
        if (!connection->isConnected()) throw ADBError::notConnected();
        throw ADBError::timeout();
    }
    auto failure = actionFailure(marked.output);
    if (*marked.status != 0) {
        if (!failure) failure = firstLine(marked.output);
        if (!failure) failure = "退出码 " + std::to_string(*marked.status);
        throw ADBError::refused(*failure);
    }
    if (meaning == CommandOutput::failureWhenShown && failure) throw ADBError::refused(*failure);
    co_return std::move(marked.output);
}

asio::awaitable<std::string> runCheckedCommand(std::shared_ptr<ADBConnection> connection, std::string command,
                                               double timeout, CommandOutput meaning) {
    std::string marked = withStatusMarker(command, kCommandStatusMarker);
    co_return co_await runMarkedCommand(std::move(connection), std::move(marked), kCommandStatusMarker, timeout, meaning);
}

}  // namespace kestro::adb
