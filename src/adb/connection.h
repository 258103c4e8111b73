#pragma once

#include "adb/error.h"
#include "adb/message.h"
#include "adb/transport.h"
#include "platform/oneshot.h"
#include "platform/tasks.h"
#include "platform/watchdog.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestro::adb {

class ADBStream;

// What the handshake needs of the client key: a signature of each token and the public-key text.
class ClientKey {
public:
    virtual ~ClientKey() = default;
    virtual Bytes sign(std::span<const uint8_t> token) = 0;
    virtual std::string publicKeyText() = 0;
};

// The app's own key (the process-wide key manager).
std::shared_ptr<ClientKey> defaultClientKey();

// One ADB connection to one device over TCP, used for one attempt: connected once, and closed for
// good after its teardown. Everything runs on the network thread's executor; isConnected() and
// deviceModel() may be read from any thread, and disconnect() may be called from any thread.
class ADBConnection : public std::enable_shared_from_this<ADBConnection> {
public:
    ~ADBConnection();
    static constexpr uint16_t kDefaultPort = 5555;
    // Posted once when a connection that had completed its handshake is torn down; the
    // notification's object is the connection.
    static const std::string didDisconnectNotification;

    // `host` is an address, optionally with ":PORT" (5555 otherwise); the whole text stays the
    // device's identity.
    static std::shared_ptr<ADBConnection> create(asio::any_io_executor executor, std::string host,
                                                 std::shared_ptr<ClientKey> key = nullptr);

    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }
    const asio::any_io_executor& executor() const { return executor_; }

    // Brings up TCP (10 s) and runs the handshake within `handshakeTimeout` seconds.
    asio::awaitable<void> connect(double handshakeTimeout);
    void disconnect();
    asio::awaitable<void> sendMessage(ADBMessage message);

    std::optional<std::string> deviceModel() const;
    bool isConnected() const;
    uint32_t peerMaxData() const { return peerMaxData_; }

    // Streams.
    asio::awaitable<std::shared_ptr<ADBStream>> open(std::string service);

    // Services.
    asio::awaitable<std::string> shell(std::string command, double timeout,
                                       std::function<bool(const std::string&)> stopWhen = nullptr);
    asio::awaitable<void> sendKeyEvent(int keyCode);
    using Progress = std::function<void(double)>;
    asio::awaitable<void> push(std::string localPath, std::string remotePath, Progress progress = nullptr);
    asio::awaitable<std::string> install(std::string apkPath, Progress progress = nullptr);
    // Waits, at most `seconds` each, for the clean-up commands that installs left running, so a
    // process can exit without leaving temporary files on the device.
    asio::awaitable<void> waitForCleanups(double seconds);

    // Private to the transport layer and its tests (a scripted peer drives them byte by byte).
    asio::awaitable<Bytes> readExactly(size_t count);
    asio::awaitable<ADBMessage> readMessage();
    // Sends a message whose payload is borrowed: `payload` must stay valid until the send completes.
    asio::awaitable<void> sendFrame(uint32_t command, uint32_t arg0, uint32_t arg1, std::span<const uint8_t> payload,
                                    std::shared_ptr<const void> keepAlive = nullptr);
    // Replaces the handshake (tests of the bare transport).
    using Handshake = std::function<asio::awaitable<void>(std::shared_ptr<ADBConnection>)>;
    void setHandshakeForTesting(Handshake handshake) { handshakeOverride_ = std::move(handshake); }

private:
    friend class ADBStream;
    ADBConnection(asio::any_io_executor executor, std::string host, std::shared_ptr<ClientKey> key);
    static asio::awaitable<void> waitForReady(std::weak_ptr<ADBConnection> weak, std::shared_ptr<TcpTransport> transport);
    asio::awaitable<uint32_t> requestOpen(uint32_t localId, std::string service);
    static asio::awaitable<void> sendOpen(std::shared_ptr<ADBConnection> self, uint32_t localId, std::string service);

    void startPump();
    void continuePump();
    // Unsent bytes (see TcpTransport::sendBacklog) above which the pump stops receiving.
    static constexpr size_t kSendBacklogLimit = 4 << 20;
    void pumpDidReceive(std::span<const uint8_t> data);
    void resolveReady(std::exception_ptr error);
    void connectionClosed(const ADBError& error);
    asio::awaitable<void> performHandshake();
    void parseBanner(std::span<const uint8_t> payload);
    static asio::awaitable<void> dispatchLoop(std::weak_ptr<ADBConnection> weak);
    asio::awaitable<ADBMessage> readIncomingMessage();
    // Reads the rest of a message whose first bytes (fewer than a header) have been read.
    asio::awaitable<ADBMessage> readMessageFrom(Bytes headerBytes);
    void failConnection(const ADBError& error);
    void dispatch(ADBMessage message);
    void sendAndForget(uint32_t command, uint32_t arg0, uint32_t arg1);
    void removeStream(uint32_t localId);
    bool takeBytes(size_t count, Bytes& out);

    struct ReadWaiter {
        size_t count;
        std::shared_ptr<platform::OneShot<Bytes>> continuation;
    };

    const std::string host_;
    uint16_t port_ = kDefaultPort;
    std::string address_;
    asio::any_io_executor executor_;
    std::shared_ptr<ClientKey> key_;
    std::shared_ptr<TcpTransport> connection_;

    // Touched on the network thread only.
    uint32_t nextLocalId_ = 1;
    Bytes buffer_;
    size_t bufferStart_ = 0;
    bool closed_ = false;
    std::shared_ptr<platform::OneShot<void>> readyContinuation_;
    std::vector<ReadWaiter> readWaiters_;
    std::map<uint32_t, std::shared_ptr<ADBStream>> streams_;
    std::map<uint32_t, std::shared_ptr<platform::OneShot<uint32_t>>> pendingOpen_;
    platform::Task dispatchTask_;
    std::shared_ptr<platform::Watchdog> messageWatchdog_;
    bool cleanupDone_ = false;
    uint32_t peerMaxData_ = 65536;
    Handshake handshakeOverride_;
    std::vector<std::shared_ptr<platform::OneShot<void>>> pendingCleanups_;

    // Also read from other threads.
    mutable std::mutex lock_;
    std::optional<std::string> deviceModel_;
    bool isConnected_ = false;
};

}  // namespace kestro::adb
