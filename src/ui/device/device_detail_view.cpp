#include "ui/device/device_detail_view.h"

#include "adb/connection.h"
#include "adb/deadline.h"
#include "adb/error.h"
#include "platform/durations.h"
#include "platform/tasks.h"
#include "ui/device/qr_scanner.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QTimer>

#include <chrono>
#include <cmath>

namespace kestro::ui::device {
namespace {

QString describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const adb::ADBError& e) {
        return QString::fromStdString(e.errorDescription());
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

bool isAuthTimeout(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const adb::ADBError& e) {
        return e.kind() == adb::ADBError::Kind::authTimeout;
    } catch (...) {
        return false;
    }
}

// Whether the connection still answers: a shell echo whose output must come back within the
// probe time. An empty output (the shell's own deadline passed), any error and the outer deadline
// all count as dead.
asio::awaitable<bool> isAlive(std::shared_ptr<adb::ADBConnection> connection) {
    const double limit = platform::durations().livenessProbe;
    std::function<asio::awaitable<std::string>()> probe = [connection, limit]() {
        return connection->shell("echo kestro_ping", limit);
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

std::chrono::milliseconds toMilliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)));
}

}  // namespace

DeviceDetailView::DeviceDetailView(store::TVDevice device, DeviceScreenContext context, QObject* parent)
    : QObject(parent),
      device_(std::move(device)),
      context_(std::move(context)),
      statusText_(QStringLiteral("正在连接…")),
      backgroundHolder_(BackgroundTaskHolder::create(context_.backgroundTasks ? *context_.backgroundTasks
                                                                              : BackgroundTasks::shared())),
      ui_(UiThreadHandle::create(this)),
      current_(std::make_shared<CurrentConnection>()) {
    if (qGuiApp) {
        scenePhase_ = scenePhaseOf(qGuiApp->applicationState());
        QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                         [this](Qt::ApplicationState state) { setScenePhase(scenePhaseOf(state)); });
    }
}

DeviceDetailView::~DeviceDetailView() {
    ui_->detach();
    disconnectSubscription_.reset();
    if (connection_) connection_->disconnect();
}

// ---- life cycle ---------------------------------------------------------------------------------

void DeviceDetailView::appear() {
    auto ui = ui_;
    auto current = current_;
    disconnectSubscription_ = platform::NotificationCenter::defaultCenter().subscribe(
        adb::ADBConnection::didDisconnectNotification, [this, ui, current](const platform::Notification& note) {
            // On the network thread: only the current connection's notice goes on, and it takes
            // that connection along so the UI thread compares the very same object.
            std::shared_ptr<adb::ADBConnection> connection;
            {
                std::lock_guard lock(current->mutex);
                connection = current->connection.lock();
            }
            if (!connection || note.object != connection.get()) return;
            ui->post([this, connection] {
                if (connection == connection_) handleDisconnect();
            });
        });
    connect(ConnectOptions{.reconnecting = false, .silent = false});
}

void DeviceDetailView::disappear() {
    disconnect();
    disconnectSubscription_.reset();
}

void DeviceDetailView::setConnection(std::shared_ptr<adb::ADBConnection> connection) {
    {
        std::lock_guard lock(current_->mutex);
        current_->connection = connection;
    }
    connection_ = std::move(connection);
    emit connectionChanged();
}

void DeviceDetailView::connect(ConnectOptions options) {
    setIsConnecting(true);
    setIsConnected(false);
    setUserDisconnected(false);
    setAuthFailed(false);
    setErrorMessage(std::nullopt);
    if (options.silent) setStatusText(QStringLiteral("正在恢复连接…"));
    else if (options.reconnecting) setStatusText(QStringLiteral("连接断了，正在重连…"));
    else setStatusText(QStringLiteral("正在连接…"));

    auto attempt = adb::ADBConnection::create(context_.executor, device_.host, context_.key);
    auto previous = connection_;
    setConnection(attempt);
    if (previous) previous->disconnect();

    auto ui = ui_;
    platform::spawn(context_.executor, attempt->connect(platform::durations().handshakeScreen),
                    [this, ui, attempt, options](std::exception_ptr error) {
                        ui->post([this, attempt, error, options] { applyConnectOutcome(attempt, error, options); });
                    });
}

void DeviceDetailView::applyConnectOutcome(const std::shared_ptr<adb::ADBConnection>& attempt,
                                           std::exception_ptr error, ConnectOptions options) {
    const bool current = attempt == connection_;
    if (!error) {
        if (!current) {
            // A superseded attempt (or one that finished after the screen left) must not stay open.
            attempt->disconnect();
            return;
        }
        setIsConnected(true);
        setIsConnecting(false);
        setWasConnected(true);
        setReconnectAttempts(0);
        setAuthFailed(false);
        auto model = attempt->deviceModel();
        setStatusText(QStringLiteral("已连接到 ") + QString::fromStdString(model ? *model : attempt->host()));
        if (context_.store) context_.store->markConnected(device_);
        return;
    }
    if (!current) return;

    setIsConnected(false);
    setIsConnecting(false);
    if (isAuthTimeout(error)) {
        setAuthFailed(true);
        setErrorMessage(QString::fromUtf8(kAuthorizationHint));
    } else if (options.reconnecting && wasConnected_ && !userDisconnected_) {
        // A failed automatic attempt counts as one more lost connection.
        handleDisconnect();
    } else {
        setErrorMessage(describe(error));
    }
}

void DeviceDetailView::disconnect() {
    setUserDisconnected(true);
    auto taken = connection_;
    setConnection(nullptr);
    if (taken) taken->disconnect();
    setIsConnected(false);
    setIsConnecting(false);
}

void DeviceDetailView::handleDisconnect() {
    if (!wasConnected_ || userDisconnected_ || authFailed_) return;
    setIsConnected(false);
    if (reconnectAttempts_ >= kMaxReconnectAttempts) {
        setIsConnecting(false);
        setErrorMessage(QString::fromUtf8(kGaveUpText));
        return;
    }
    setReconnectAttempts(reconnectAttempts_ + 1);
    setIsConnecting(true);
    setStatusText(QStringLiteral("连接断了，正在重连…"));
    // The timer belongs to this object, so it dies with the screen; while the screen lives it
    // always fires and checks whether the user closed the connection in the meantime.
    QTimer::singleShot(toMilliseconds(platform::durations().reconnectDelay), Qt::PreciseTimer, this,
                       [this] { reconnectTimerFired(); });
}

void DeviceDetailView::reconnectTimerFired() {
    if (userDisconnected_ || isConnected_) return;
    connect(ConnectOptions{.reconnecting = true, .silent = false});
}

// ---- foreground and background -----------------------------------------------------------------

DeviceDetailView::ScenePhase DeviceDetailView::scenePhaseOf(Qt::ApplicationState state) {
    switch (state) {
        case Qt::ApplicationActive: return ScenePhase::active;
        case Qt::ApplicationInactive: return ScenePhase::inactive;
        case Qt::ApplicationHidden:
        case Qt::ApplicationSuspended: return ScenePhase::background;
    }
    return ScenePhase::inactive;
}

void DeviceDetailView::setScenePhase(ScenePhase phase) {
    if (phase == scenePhase_) return;
    scenePhase_ = phase;
    emit scenePhaseChanged();
    switch (phase) {
        case ScenePhase::background:
            if (isConnected_) backgroundHolder_->begin();
            break;
        case ScenePhase::active:
            backgroundHolder_->end();
            resumeFromBackground();
            break;
        case ScenePhase::inactive: break;
    }
}

void DeviceDetailView::resumeFromBackground() {
    if (userDisconnected_) return;
    if (isConnected_ && connection_) {
        auto checked = connection_;
        auto ui = ui_;
        platform::spawn(context_.executor, isAlive(checked), [this, ui, checked](std::exception_ptr error, bool alive) {
            const bool answered = !error && alive;
            ui->post([this, checked, answered] { applyLivenessOutcome(checked, answered); });
        });
        return;
    }
    if (!wasConnected_ || isConnecting_) return;
    setReconnectAttempts(0);
    setAuthFailed(false);
    connect(ConnectOptions{.reconnecting = true, .silent = true});
}

void DeviceDetailView::applyLivenessOutcome(const std::shared_ptr<adb::ADBConnection>& checked, bool alive) {
    if (alive) return;
    if (checked != connection_ || userDisconnected_) return;
    setReconnectAttempts(0);
    setAuthFailed(false);
    connect(ConnectOptions{.reconnecting = true, .silent = true});
}

// ---- setters ------------------------------------------------------------------------------------

namespace {
template <class T, class Object, class Signal>
void assign(Object* object, T& field, T value, Signal signal) {
    if (field == value) return;
    field = std::move(value);
    emit(object->*signal)();
}
}  // namespace

void DeviceDetailView::setStatusText(const QString& value) { assign(this, statusText_, value, &DeviceDetailView::statusTextChanged); }
void DeviceDetailView::setIsConnected(bool value) { assign(this, isConnected_, value, &DeviceDetailView::isConnectedChanged); }
void DeviceDetailView::setIsConnecting(bool value) { assign(this, isConnecting_, value, &DeviceDetailView::isConnectingChanged); }
void DeviceDetailView::setErrorMessage(std::optional<QString> value) {
    assign(this, errorMessage_, std::move(value), &DeviceDetailView::errorMessageChanged);
}
void DeviceDetailView::setWasConnected(bool value) { assign(this, wasConnected_, value, &DeviceDetailView::wasConnectedChanged); }
void DeviceDetailView::setUserDisconnected(bool value) {
    assign(this, userDisconnected_, value, &DeviceDetailView::userDisconnectedChanged);
}
void DeviceDetailView::setReconnectAttempts(int value) {
    assign(this, reconnectAttempts_, value, &DeviceDetailView::reconnectAttemptsChanged);
}
void DeviceDetailView::setAuthFailed(bool value) { assign(this, authFailed_, value, &DeviceDetailView::authFailedChanged); }

void DeviceDetailView::setInstallPercent(std::optional<double> value) {
    assign(this, installPercent_, value, &DeviceDetailView::installPercentChanged);
}
void DeviceDetailView::setInstallProgress(const QString& value) {
    assign(this, installProgress_, value, &DeviceDetailView::installProgressChanged);
}
void DeviceDetailView::setIsInstalling(bool value) { assign(this, isInstalling_, value, &DeviceDetailView::isInstallingChanged); }
void DeviceDetailView::setInstallResult(const QString& value) {
    assign(this, installResult_, value, &DeviceDetailView::installResultChanged);
}
void DeviceDetailView::setShowingInstallResult(bool value) {
    assign(this, showingInstallResult_, value, &DeviceDetailView::showingInstallResultChanged);
}
void DeviceDetailView::setShowingScanner(bool value) {
    assign(this, showingScanner_, value, &DeviceDetailView::showingScannerChanged);
}
void DeviceDetailView::setShowingRemote(bool value) { assign(this, showingRemote_, value, &DeviceDetailView::showingRemoteChanged); }
void DeviceDetailView::setTextToSend(const QString& value) { assign(this, textToSend_, value, &DeviceDetailView::textToSendChanged); }
void DeviceDetailView::setIsSendingText(bool value) { assign(this, isSendingText_, value, &DeviceDetailView::isSendingTextChanged); }
void DeviceDetailView::setNotice(const QString& value) { assign(this, notice_, value, &DeviceDetailView::noticeChanged); }
void DeviceDetailView::setShowingNotice(bool value) { assign(this, showingNotice_, value, &DeviceDetailView::showingNoticeChanged); }

void registerDeviceQmlTypes() {
    qmlRegisterUncreatableType<DeviceDetailView>("Kestro.Device", 1, 0, "DeviceDetailView",
                                                 QStringLiteral("the device list opens device screens"));
    registerQRScannerQmlTypes();
}

}  // namespace kestro::ui::device
