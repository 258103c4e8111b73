#pragma once

#include "adb/client_key.h"

#include "ui/link/device_link.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestro::adb {
class ADBConnection;
class KeySender;
}  // namespace kestro::adb

namespace kestro::ui::link {

// The device link over one ADB connection: the only place where the app's screens meet the ADB
// client. Each call starts a task on the network thread; the tasks hold the connection (not the
// link), so work still running when the screen drops the link finishes on its own.
class AdbDeviceLink final : public DeviceLink {
public:
    static constexpr const char* kHelperFilesMissing = "找不到输入助手的安装包：请安装软件包 kestro-helper-ime";
    // What a stream that closed under the work says.
    static constexpr const char* kConnectionLostMidway = "和盒子的连接中途断了，没有做完，请重连后再试一次";

    // A link that will connect to `host` with `key` (null: the application's own key).
    static std::shared_ptr<AdbDeviceLink> create(asio::any_io_executor executor, std::string host,
                                                 std::shared_ptr<adb::ClientKey> key);
    // A link over a connection that is made (or being made) elsewhere.
    static std::shared_ptr<AdbDeviceLink> wrap(std::shared_ptr<adb::ADBConnection> connection);
    ~AdbDeviceLink() override;

    const std::string& host() const override;
    void setKeySentHandler(std::function<void(std::string fingerprint)> handler) override;
    void connect(double handshakeTimeout, Done done) override;
    bool isConnected() const override;
    std::optional<std::string> deviceModel() const override;
    void disconnect() override;
    void setDisconnectHandler(std::function<void()> handler) override;

    void install(std::filesystem::path apk, Progress progress, Installed done) override;
    // The helper's files come from shippedHelperPackages(); without them the install fails with
    // kHelperFilesMissing before anything is sent.
    void installHelper(Progress progress, Installed done) override;
    void sendText(std::string text, Done done) override;
    void pressKey(KeyPress press, Done done) override;
    void reboot(Done done) override;
    void ping(double seconds, std::function<void(bool alive)> done) override;

    // The connection underneath, for tests that wait until no task holds it any more.
    const std::shared_ptr<adb::ADBConnection>& connection() const { return connection_; }

private:
    struct DisconnectWatch;
    explicit AdbDeviceLink(std::shared_ptr<adb::ADBConnection> connection);

    std::shared_ptr<adb::ADBConnection> connection_;
    std::shared_ptr<adb::KeySender> keys_;  // the connection's one sender of key presses
    std::shared_ptr<DisconnectWatch> watch_;
};

// The connections that the links of one factory made, so that an application can close them all as
// it stops. It holds them weakly: a connection that no link or task holds any more is gone already.
class OpenConnections {
public:
    void add(const std::shared_ptr<adb::ADBConnection>& connection);
    // Closes every connection still alive and returns once the tasks of each have ended. Runs on
    // the network thread.
    asio::awaitable<void> closeAll();

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<adb::ADBConnection>> connections_;
};

// Links to real boxes over ADB, on the network thread `executor`, authenticating with `key` (the
// application's own key when null). Each connection they make is added to `made`, when given.
DeviceLinkFactory adbDeviceLinks(asio::any_io_executor executor, std::shared_ptr<adb::ClientKey> key,
                                 std::shared_ptr<OpenConnections> made = nullptr);

}  // namespace kestro::ui::link
