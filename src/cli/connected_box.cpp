/*
 * Opens a connection to one box by running coroutines to completion on the runtime, and closes it
 * when the object goes out of scope. The constructor loads the key before it dials, so a key
 * problem shows up before the hint and before any network traffic.
 */
#include "cli/connected_box.h"

#include "adb/connection.h"
#include "cli/box_text.h"
#include "cli/commands.h"
#include "keys/key_manager.h"
#include "platform/durations.h"

#include <asio/this_coro.hpp>

#include <ostream>

namespace kestro::cli {

namespace {
asio::awaitable<std::shared_ptr<adb::ADBConnection>> openConnection(std::string host) {
    auto executor = co_await asio::this_coro::executor;
    auto connection =
        adb::ADBConnection::create(executor, std::move(host), adb::clientKeyFrom(keys::ADBKeyManager::shared()));
    co_await connection->connect(platform::durations().handshakeScreen);
    co_return connection;
}

// Waits for spawned work before closing, since that work still needs the open connection.
asio::awaitable<void> finishAndClose(std::shared_ptr<adb::ADBConnection> connection) {
    co_await connection->waitForSpawnedWork(platform::durations().shellAction);
    co_await connection->close();
}
}  // namespace

ConnectedBox::ConnectedBox(platform::Runtime& runtime, Console& console, const std::string& host, bool showHint)
    : runtime_(runtime) {
    loadClientKey(console);
    if (showHint && console.errIsTerminal) {
        console.err << "正在连接 " << host << " …（第一次连接时，请在电视上点“允许”）" << std::endl;
    }
    connection_ = runtime_.runSync(openConnection(host));
}

// An exception that left a destructor would end the program, so a failed wait or close is dropped
// here.
ConnectedBox::~ConnectedBox() {
    try {
        runtime_.runSync(finishAndClose(connection_));
    } catch (...) {
    }
}

std::string ConnectedBox::shownName() const {
    auto model = connection_->deviceModel();
    return shownText(model && !model->empty() ? *model : connection_->host());
}

}  // namespace kestro::cli
