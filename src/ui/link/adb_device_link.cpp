#include "ui/link/adb_device_link.h"

#include "adb/connection.h"
#include "adb/deadline.h"
#include "adb/error.h"
#include "keys/key_manager.h"
#include "keys/md5_fingerprint.h"
#include "adb/services/actions.h"
#include "adb/services/input_helper.h"
#include "adb/services/install.h"
#include "adb/services/key_sender.h"
#include "adb/services/shell.h"
#include "platform/durations.h"
#include "platform/error_text.h"
#include "platform/notification_center.h"
#include "platform/tasks.h"
#include "ui/link/helper_files.h"

#include <mutex>
#include <utility>

namespace kestro::ui::link {
namespace {

// Why something a link was asked to do failed, in the words the screens show. Every error of the
// core carries its text; only the kinds that the screens act on are told apart here.
LinkError linkErrorOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const adb::HelperMissingError& e) {
        return {LinkError::Kind::helperMissing, e.what()};
    } catch (const adb::ADBError& e) {
        if (e.kind() == adb::ADBError::Kind::authTimeout) return {LinkError::Kind::authorizationTimeout, e.what()};
        // A stream ends this way when its connection went in the middle of the work (the box
        // dropped it, or restarted): a person knows that as the connection, not as a stream.
        if (e.kind() == adb::ADBError::Kind::streamFailed && e.text() == adb::texts::kStreamClosed)
            return {LinkError::Kind::other, AdbDeviceLink::kConnectionLostMidway};
    } catch (...) {
    }
    return {LinkError::Kind::other, platform::errorText(error)};
}

std::optional<LinkError> outcomeOf(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    return linkErrorOf(error);
}

// Whether the connection still answers: a shell echo whose output must come back within `limit`.
// An empty output (the shell's own deadline passed), any error and the outer deadline all count
// as dead.
asio::awaitable<bool> isAlive(std::shared_ptr<adb::ADBConnection> connection, double limit) {
    std::function<asio::awaitable<std::string>()> probe = [connection, limit]() {
        return adb::shell(connection, "echo kestro_ping", limit);
    };
    std::function<void()> noTimeoutHandler;
    try {
        auto check = adb::withTimeout<std::string>(limit, std::move(noTimeoutHandler), std::move(probe));
        auto output = co_await std::move(check);
        co_return output.find("kestro_ping") != std::string::npos;
    } catch (...) {
        co_return false;
    }
}

}  // namespace

// The connection's end, as the transport announces it to everyone: only this link's connection's
// notice goes on, to the handler set at that moment. Shared with the subscription, whose observer
// may still be running while the link goes away.
struct AdbDeviceLink::DisconnectWatch {
    std::mutex mutex;
    std::function<void()> handler;
    platform::NotificationCenter::Subscription subscription;
};

std::shared_ptr<AdbDeviceLink> AdbDeviceLink::create(asio::any_io_executor executor, std::string host,
                                                     std::shared_ptr<adb::ClientKey> key) {
    return wrap(adb::ADBConnection::create(std::move(executor), std::move(host), std::move(key)));
}

std::shared_ptr<AdbDeviceLink> AdbDeviceLink::wrap(std::shared_ptr<adb::ADBConnection> connection) {
    return std::shared_ptr<AdbDeviceLink>(new AdbDeviceLink(std::move(connection)));
}

AdbDeviceLink::AdbDeviceLink(std::shared_ptr<adb::ADBConnection> connection)
    : connection_(std::move(connection)),
      keys_(adb::KeySender::create(connection_)),
      watch_(std::make_shared<DisconnectWatch>()) {
    // The link holds the connection, so no other connection can take its address while the
    // subscription lives.
    std::weak_ptr<DisconnectWatch> weak = watch_;
    const void* object = connection_.get();
    watch_->subscription = platform::NotificationCenter::defaultCenter().subscribe(
        adb::ADBConnection::didDisconnectNotification, [weak, object](const platform::Notification& note) {
            if (note.object != object) return;
            auto watch = weak.lock();
            if (!watch) return;
            std::function<void()> handler;
            {
                std::lock_guard lock(watch->mutex);
                handler = watch->handler;
            }
            if (handler) handler();
        });
}

AdbDeviceLink::~AdbDeviceLink() { watch_->subscription.reset(); }

const std::string& AdbDeviceLink::host() const { return connection_->host(); }

void AdbDeviceLink::setKeySentHandler(std::function<void(std::string fingerprint)> handler) {
    connection_->setPublicKeySentHandler([handler = std::move(handler)](const std::string& publicKeyText) {
        if (handler) handler(keys::publicKeyMD5Fingerprint(publicKeyText).value_or(std::string()));
    });
}

void AdbDeviceLink::connect(double handshakeTimeout, Done done) {
    platform::spawn(connection_->executor(), connection_->connect(handshakeTimeout),
                    [done = std::move(done)](std::exception_ptr error) { done(outcomeOf(error)); });
}

bool AdbDeviceLink::isConnected() const { return connection_->isConnected(); }

std::optional<std::string> AdbDeviceLink::deviceModel() const { return connection_->deviceModel(); }

void AdbDeviceLink::disconnect() { connection_->disconnect(); }

void AdbDeviceLink::setDisconnectHandler(std::function<void()> handler) {
    std::lock_guard lock(watch_->mutex);
    watch_->handler = std::move(handler);
}

void AdbDeviceLink::install(std::filesystem::path apk, Progress progress, Installed done) {
    platform::spawn(connection_->executor(), adb::install(connection_, apk.string(), std::move(progress)),
                    [done = std::move(done)](std::exception_ptr error, std::string result) {
                        done(outcomeOf(error), std::move(result));
                    });
}

void AdbDeviceLink::installHelper(Progress progress, Installed done) {
    auto packages = shippedHelperPackages();
    if (!packages) {
        done(LinkError{LinkError::Kind::other, kHelperFilesMissing}, {});
        return;
    }
    platform::spawn(connection_->executor(), adb::installHelper(connection_, std::move(*packages), std::move(progress)),
                    [done = std::move(done)](std::exception_ptr error, std::string result) {
                        done(outcomeOf(error), std::move(result));
                    });
}

void AdbDeviceLink::sendText(std::string text, Done done) {
    platform::spawn(connection_->executor(), adb::sendText(connection_, std::move(text)),
                    [done = std::move(done)](std::exception_ptr error) { done(outcomeOf(error)); });
}

void AdbDeviceLink::pressKey(KeyPress press, Done done) {
    // The connection's one key sender keeps the presses in order and never makes the caller wait.
    const auto kind = press.kind == KeyPress::Kind::longPress ? adb::KeyPress::longPress : adb::KeyPress::tap;
    keys_->press(press.code, kind, [done = std::move(done)](std::exception_ptr error) {
        if (done) done(outcomeOf(error));
    });
}

void AdbDeviceLink::reboot(Done done) {
    platform::spawn(connection_->executor(), adb::reboot(connection_),
                    [done = std::move(done)](std::exception_ptr error) { done(outcomeOf(error)); });
}

void AdbDeviceLink::ping(double seconds, std::function<void(bool)> done) {
    platform::spawn(connection_->executor(), isAlive(connection_, seconds),
                    [done = std::move(done)](std::exception_ptr error, bool alive) { done(!error && alive); });
}

void OpenConnections::add(const std::shared_ptr<adb::ADBConnection>& connection) {
    std::lock_guard lock(mutex_);
    std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
    connections_.push_back(connection);
}

asio::awaitable<void> OpenConnections::closeAll() {
    std::vector<std::shared_ptr<adb::ADBConnection>> alive;
    {
        std::lock_guard lock(mutex_);
        for (const auto& weak : std::exchange(connections_, {})) {
            if (auto connection = weak.lock()) alive.push_back(std::move(connection));
        }
    }
    for (const auto& connection : alive) co_await connection->close();
}

DeviceLinkFactory adbDeviceLinks(asio::any_io_executor executor, std::shared_ptr<adb::ClientKey> key,
                                 std::shared_ptr<OpenConnections> made) {
    if (!key) key = adb::clientKeyFrom(keys::ADBKeyManager::shared());
    return [executor = std::move(executor), key = std::move(key),
            made = std::move(made)](const std::string& host) -> std::shared_ptr<DeviceLink> {
        auto link = AdbDeviceLink::create(executor, host, key);
        if (made) made->add(link->connection());
        return link;
    };
}

}  // namespace kestro::ui::link
