#pragma once

#include "cli/cli.h"
#include "platform/runtime.h"

#include <memory>
#include <string>

namespace kestro::adb {
class ADBConnection;
}

namespace kestro::cli {

// The connection of a command that works on one box at a time (connect, remote, helper). Opening
// it waits for the handshake; whichever way the command ends, the work the connection still has
// for the box (an install's clean-up) goes out before it closes.
class ConnectedBox {
public:
    // Connects to `host`; with `showHint`, a terminal is told that the TV may ask to allow the key.
    ConnectedBox(platform::Runtime& runtime, Console& console, const std::string& host, bool showHint);
    ~ConnectedBox();
    ConnectedBox(const ConnectedBox&) = delete;
    ConnectedBox& operator=(const ConnectedBox&) = delete;

    adb::ADBConnection* operator->() const { return connection_.get(); }
    const std::shared_ptr<adb::ADBConnection>& shared() const { return connection_; }
    // The name a person knows the box by: its model (made harmless), or its address.
    std::string shownName() const;

private:
    platform::Runtime& runtime_;
    std::shared_ptr<adb::ADBConnection> connection_;
};

}  // namespace kestro::cli
