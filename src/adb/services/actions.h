#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace kestro::adb {

class ADBConnection;

// Text with characters that the box's own keyboard map cannot type, on a box without the helper
// input method: nothing was sent. Screens offer to install the helper.
class HelperMissingError : public std::runtime_error {
public:
    HelperMissingError() : std::runtime_error("电视上没有装输入助手，不能输入中文等非英文字符") {}
};

// Types `text` into the focused field on the TV. Plain ASCII goes through `input text`; any other
// character through the helper input method when the box has it (HelperMissingError when it has
// not, before anything is typed). Succeeds only when the box reports that it typed: a refusal
// fails with ADBError::refused and the box's line, a connection lost meanwhile with notConnected.
asio::awaitable<void> sendText(std::shared_ptr<ADBConnection> connection, std::string text);

// Asks the box to restart. The box going away is what success looks like, so only words of
// refusal ("reboot: Operation not permitted") fail it, with ADBError::refused.
asio::awaitable<void> reboot(std::shared_ptr<ADBConnection> connection);

}  // namespace kestro::adb
