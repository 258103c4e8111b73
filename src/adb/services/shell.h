#pragma once

#include "adb/services/collected_data.h"

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace kestro::adb {

class ADBConnection;
class ADBStream;

// Runs a shell command on the device and returns its output (invalid UTF-8 replaced by U+FFFD).
// It ends when the device ends the stream, when `stopWhen` is true of the whole output so far,
// when `timeout` seconds have passed, when the connection breaks or when the caller is cancelled:
// none of these is an error, the caller gets what arrived. `output` says how much is kept. Fails
// only when the stream cannot be opened.
asio::awaitable<std::string> shell(std::shared_ptr<ADBConnection> connection, std::string command, double timeout,
                                   std::function<bool(const std::string&)> stopWhen = nullptr,
                                   CollectedData output = CollectedData());

// Reads a stream that is already open as shell() reads its own (the same ends, none an error) and
// closes it; for services that answer with text after the caller has written to them.
asio::awaitable<std::string> collectStreamOutput(std::shared_ptr<ADBConnection> connection,
                                                 std::shared_ptr<ADBStream> stream, double timeout,
                                                 std::function<bool(const std::string&)> stopWhen = nullptr,
                                                 CollectedData output = CollectedData());
// Presses one remote-control key: "input keyevent CODE".
asio::awaitable<void> sendKeyEvent(std::shared_ptr<ADBConnection> connection, int keyCode);

}  // namespace kestro::adb
