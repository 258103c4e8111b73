#include "adb/services/actions.h"

#include "adb/connection.h"
#include "adb/error.h"
#include "adb/services/checked_shell.h"
#include "adb/services/device_output.h"
#include "adb/services/input_helper.h"
#include "adb/services/shell.h"
#include "adb/services/text_input.h"
#include "adb/services/unicode_text.h"
#include "platform/durations.h"

namespace kestro::adb {

asio::awaitable<void> sendText(std::shared_ptr<ADBConnection> connection, std::string text) {
    if (isPlainASCII(text)) {
        // Each command travels as the payload of one OPEN: "shell:", the command with its status
        // line, and a zero byte. A long text is typed by several commands, one after the other,
        // and a run that fails stops the rest.
        const size_t around = std::string_view("shell:").size() + withStatusMarker("", kCommandStatusMarker).size() + 1;
        const size_t room = connection->peerMaxData() > around ? connection->peerMaxData() - around : 0;
        for (const std::string& command : inputTextCommands(text, room)) {
            co_await runCheckedCommand(connection, command, platform::durations().shellAction,
                                       CommandOutput::failureWhenShown);
        }
        co_return;
    }
    HelperStatus helper = co_await helperStatus(connection);
    if (!helper.installed) throw HelperMissingError();
    co_await sendUnicodeText(connection, std::move(text));
}

asio::awaitable<void> reboot(std::shared_ptr<ADBConnection> connection) {
    std::string output = co_await shell(connection, "reboot", platform::durations().shellAction);
    if (auto failure = actionFailure(output)) throw ADBError::refused(*failure);
}

}  // namespace kestro::adb
