#pragma once

#include "adb/client_key.h"
#include "adb/error.h"
#include "adb/message.h"
#include "adb/message_decoder.h"
#include "adb/transport.h"
#include "platform/oneshot.h"
#include "platform/task_scope.h"
#include "platform/watchdog.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::adb {

class ADBStream;

// One ADB connection to one device, used for one attempt: connected once, and closed for good
// after its teardown. It runs the handshake, reads and routes every message from the device, and
// keeps the table of open streams; the services (shell, push, install, …) are built on open() and
// the stream API. Everything runs on the network thread's executor; isConnected() and
// deviceModel() may be read from any thread, and disconnect() may be called from any thread.
//
// The connection owns the tasks it starts (the dispatch loop, the sending of OPENs, work handed to
// spawn()); close() tears the connection down and returns once every one of them has ended.
class ADBConnection : public std::enable_shared_from_this<ADBConnection> {
public:
    static constexpr uint16_t kDefaultPort = 5555;
    // Posted once when a connection that had completed its handshake is torn down; the
    // notification's object is the connection.
    static const std::string didDisconnectNotification;

    // A connection over TCP to `host`: an address or name, optionally with ":PORT" (5555
    // otherwise). The whole text stays the device's identity.
    static std::shared_ptr<ADBConnection> create(asio::any_io_executor executor, std::string host,
                                                 std::shared_ptr<ClientKey> key);
    // A connection over a channel that is already open (one end of a pipe, in tests).
    static std::shared_ptr<ADBConnection> createOver(asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                                                     std::string name, std::shared_ptr<ClientKey> key);
    ~ADBConnection();

    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }
    const asio::any_io_executor& executor() const { return executor_; }

    // Brings up TCP (10 s) and runs the handshake within `handshakeTimeout` seconds.
    asio::awaitable<void> connect(double handshakeTimeout);
    // Tears the connection down: every waiting open, read and write fails, every stream ends.
    // isConnected() is false as soon as this returns, also when called from another thread.
    void disconnect();
    // disconnect(), then waits until every task of the connection has ended.
    asio::awaitable<void> close();
    // Tears the connection down with `error` as the reason that waiting callers get.
    void fail(const ADBError& error);

    std::optional<std::string> deviceModel() const;
    // Whether the device's banner listed `name` among its features ("cmd", "abb_exec", "shell_v2", …).
    bool hasFeature(std::string_view name) const;
    // The key this connection signs with, for another connection to the same device.
    const std::shared_ptr<ClientKey>& clientKey() const { return key_; }
    bool isConnected() const;
    // Runs on the network thread, with the text sent, when the handshake has sent the public key:
    // the device does not know the key and now asks a person whether to allow it. Set it before
    // connect().
    void setPublicKeySentHandler(std::function<void(const std::string& publicKeyText)> handler) {
        publicKeySent_ = std::move(handler);
    }
    // The device's largest message payload, from its CNXN.
    uint32_t peerMaxData() const { return peerMaxData_; }
    // The largest payload one WRTE may carry on this connection: the device's maximum, and never
    // more than we announced.
    size_t writeLimit() const { return std::min<size_t>(peerMaxData_, kMaxPayload); }

    // Opens a stream to a service ("shell:…", "sync:").
    asio::awaitable<std::shared_ptr<ADBStream>> open(std::string service);

    asio::awaitable<void> sendMessage(ADBMessage message);
    // Sends a message whose payload is borrowed: `keepAlive` owns it, or the caller keeps it valid
    // until the send completes. `payloadSum` is the payload's checksum when the caller has it already.
    asio::awaitable<void> sendFrame(uint32_t command, uint32_t arg0, uint32_t arg1, std::span<const uint8_t> payload,
                                    std::shared_ptr<const void> keepAlive = nullptr,
                                    std::optional<uint32_t> payloadSum = std::nullopt);

    // Runs `work` as a task of the connection, for work that may outlive the call that started it
    // (an install's clean-up on the device). close() cancels it and waits for it.
    void spawn(asio::awaitable<void> work);
    // Waits, at most `seconds`, for the work handed to spawn() to end, so that a process can exit
    // without cutting it short.
    asio::awaitable<void> waitForSpawnedWork(double seconds);

private:
    friend class ADBStream;
    ADBConnection(asio::any_io_executor executor, std::string host, std::shared_ptr<ClientKey> key);

    asio::awaitable<void> openTransport();
    asio::awaitable<void> performHandshake();
    void parseBanner(std::span<const uint8_t> payload);
    asio::awaitable<ADBMessage> readMessage();
    asio::awaitable<void> dispatchLoop();
    asio::awaitable<void> dispatch(ADBMessage message);
    asio::awaitable<uint32_t> requestOpen(uint32_t localId, std::string service);
    asio::awaitable<void> sendOpen(uint32_t localId, std::string service);
    void teardown(const ADBError& error);
    void removeStream(uint32_t localId);

    const std::string host_;
    uint16_t port_ = kDefaultPort;
    std::string address_;
    asio::any_io_executor executor_;
    std::shared_ptr<ClientKey> key_;
    std::shared_ptr<Transport> transport_;
    std::function<void(const std::string&)> publicKeySent_;

    // Touched on the network thread only.
    MessageDecoder decoder_;
    uint32_t nextLocalId_ = 1;
    uint32_t peerMaxData_ = 65536;
    bool closed_ = false;       // torn down; never cleared
    bool established_ = false;  // the handshake completed (teardown then announces itself)
    std::optional<ADBError> teardownError_;
    std::map<uint32_t, std::shared_ptr<ADBStream>> streams_;
    std::map<uint32_t, std::shared_ptr<platform::OneShot<uint32_t>>> pendingOpen_;
    std::shared_ptr<platform::Watchdog> messageWatchdog_;
    platform::TaskScope tasks_;  // the dispatch loop and the senders of OPENs
    platform::TaskScope work_;   // what spawn() was given

    // Also read from other threads.
    mutable std::mutex lock_;
    std::optional<std::string> deviceModel_;
    std::vector<std::string> features_;
    bool isConnected_ = false;
    bool disconnectRequested_ = false;
};

}  // namespace kestro::adb
