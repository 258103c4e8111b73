#include "ui/device/device_detail_view.h"

#include "adb/connection.h"
#include "adb/deadline.h"
#include "adb/error.h"
#include "adb/services/text_input.h"
#include "keys/key_manager.h"
#include "platform/durations.h"
#include "platform/tasks.h"
#include "ui/device/desktop_scene_phase.h"
#include "ui/device/qr_scanner.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <utility>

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
    remote_ = new remote::RemoteControlView(nullptr, [this] { closeRemote(); }, this);
    for (auto signal : {&DeviceDetailView::isConnectedChanged, &DeviceDetailView::isInstallingChanged,
                        &DeviceDetailView::textToSendChanged, &DeviceDetailView::isSendingTextChanged,
                        &DeviceDetailView::showingRemoteChanged, &DeviceDetailView::isConnectingChanged})
        QObject::connect(this, signal, this, &DeviceDetailView::enablementChanged);
    // The first handshake may be what creates the key, so the fingerprint is read again then.
    QObject::connect(this, &DeviceDetailView::isConnectedChanged, this, &DeviceDetailView::helpTextChanged);
    scenePhase_ = desktopScenePhase();
    if (qGuiApp)
        QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                         [this] { setScenePhase(desktopScenePhase()); });
    QObject::connect(&DesktopScenePhase::shared(), &DesktopScenePhase::backgroundChanged, this,
                     [this] { setScenePhase(desktopScenePhase()); });
}

DeviceDetailView::~DeviceDetailView() {
    ui_->detach();
    disconnectSubscription_.reset();
    if (connection_) connection_->disconnect();
    // An installation still running can no longer report its end here: what it holds is given
    // back now. Its file is deleted by the installation itself when it ends.
    if (installHolder_) {
        installHolder_->end();
        idleTimer().setIdleTimerDisabled(false);
    }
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
    emit helpTextChanged();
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
    remote_->setConnection(connection_);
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
    // The status line follows the state: "已连接到 …" next to "未连接" would contradict itself.
    setStatusText(QString::fromUtf8(kDisconnectedText));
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

DeviceDetailView::ScenePhase DeviceDetailView::desktopScenePhase() {
    // The application's windows decide: background while all of them are minimized or hidden,
    // active otherwise, whichever window has the keyboard focus. A page shown without a watched
    // window (in a test) follows Qt's application state alone.
    const auto& desktop = DesktopScenePhase::shared();
    if (desktop.isWatching()) return desktop.isBackground() ? ScenePhase::background : ScenePhase::active;
    return qGuiApp ? scenePhaseOf(qGuiApp->applicationState()) : ScenePhase::active;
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

// ---- actions -----------------------------------------------------------------------------------

namespace {

void removeFile(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

// Removes a file when the last holder lets go: after the installation's result has been shown, or
// when that result can no longer be shown because the screen is gone.
std::shared_ptr<void> removeWhenDone(std::filesystem::path file) {
    return std::shared_ptr<void>(nullptr, [file = std::move(file)](void*) { removeFile(file); });
}

}  // namespace

IdleTimer& DeviceDetailView::idleTimer() const {
    return context_.idleTimer ? *context_.idleTimer : IdleTimer::shared();
}

void DeviceDetailView::showNotice(const QString& text) {
    setNotice(text);
    setShowingNotice(true);
}

void DeviceDetailView::pickAPKFile() {
    auto completion = [self = QPointer<DeviceDetailView>(this)](DocumentPickerOutcome outcome) {
        if (auto* path = std::get_if<std::filesystem::path>(&outcome)) {
            if (self) self->installAPK(*path);
            else removeFile(*path);
            return;
        }
        if (!self) return;
        if (std::exchange(self->awaitingPickedCopy_, false)) self->setIsInstalling(false);
        const auto& error = std::get<DocumentPickerError>(outcome);
        if (error.kind() == DocumentPickerError::Case::cancelled) return;
        self->showNotice(QStringLiteral("选择文件失败：") + QString::fromUtf8(error.what()));
    };
    auto accepted = [self = QPointer<DeviceDetailView>(this)] {
        if (self) self->pickedFileAccepted();
    };
    if (context_.presentPicker) context_.presentPicker(std::move(completion), std::move(accepted));
    else DocumentPickerBridge::presentPicker(std::move(completion), std::move(accepted));
}

void DeviceDetailView::pickedFileAccepted() {
    if (isInstalling_) return;
    // Until the copy is there the progress is unknown: an indeterminate bar over "正在处理…".
    awaitingPickedCopy_ = true;
    setInstallPercent(std::nullopt);
    setInstallProgress(QString());
    setIsInstalling(true);
}

void DeviceDetailView::installAPK(const std::filesystem::path& fileURL) {
    const bool picked = std::exchange(awaitingPickedCopy_, false);
    if ((isInstalling_ && !picked) || !connection_) {
        // An installation that cannot start leaves no copy behind.
        removeFile(fileURL);
        if (picked) setIsInstalling(false);
        return;
    }
    auto connection = connection_;
    setIsInstalling(true);
    setInstallPercent(0.0);
    setInstallProgress(QStringLiteral("正在上传 0%"));
    idleTimer().setIdleTimerDisabled(true);
    auto holder = BackgroundTaskHolder::create(context_.backgroundTasks ? *context_.backgroundTasks
                                                                        : BackgroundTasks::shared());
    holder->begin();
    installHolder_ = holder;
    performInstall(fileURL, std::move(connection), [this, holder] {
        idleTimer().setIdleTimerDisabled(false);
        holder->end();
        if (installHolder_ == holder) installHolder_.reset();
    });
}

void DeviceDetailView::performInstall(std::filesystem::path fileURL, std::shared_ptr<adb::ADBConnection> connection,
                                      std::function<void()> finished) {
    auto ui = ui_;
    // Progress comes from the network thread; each report becomes its own step on the UI thread,
    // queued in the order delivered and ahead of the result.
    adb::ADBConnection::Progress progress = [this, ui](double fraction) {
        ui->post([this, fraction] { applyInstallProgress(fraction); });
    };
    auto removal = removeWhenDone(fileURL);
    platform::spawn(
        context_.executor, connection->install(fileURL.string(), std::move(progress)),
        [this, ui, removal = std::move(removal), finished = std::move(finished)](std::exception_ptr error,
                                                                                   std::string result) mutable {
            // The removal travels with the step alone, so the file goes right after the result is
            // shown (or at once, should the screen be gone and the step dropped).
            ui->post([this, removal = std::move(removal), finished = std::move(finished), error, result = std::move(result)]() mutable {
                setIsInstalling(false);
                setInstallPercent(std::nullopt);
                if (error) setInstallResult(QStringLiteral("安装失败 ❌\n") + describe(error));
                else setInstallResult(QStringLiteral("安装成功 ✅\n") + QString::fromStdString(result));
                setShowingInstallResult(true);
                removal.reset();
                finished();
            });
        });
}

void DeviceDetailView::applyInstallProgress(double fraction) {
    setInstallPercent(fraction);
    if (fraction >= 1) {
        setInstallProgress(QStringLiteral("正在安装…"));
    } else {
        const auto percent = static_cast<long long>(std::trunc(fraction * 100));
        setInstallProgress(QStringLiteral("正在上传 %1%").arg(percent));
    }
}

QString DeviceDetailView::installProgressLine() const {
    return installProgress_.isEmpty() ? QStringLiteral("正在处理…") : installProgress_;
}

void DeviceDetailView::sendTextToTV() {
    if (!connection_ || textToSend_.isEmpty()) return;
    auto connection = connection_;
    setIsSendingText(true);
    const std::string command = adb::inputTextCommand(textToSend_.toStdString());
    auto ui = ui_;
    platform::spawn(context_.executor, connection->shell(command, platform::durations().shellAction),
                    [this, ui](std::exception_ptr error, const std::string&) {
                        ui->post([this, error] {
                            setIsSendingText(false);
                            if (error) {
                                showNotice(QStringLiteral("发送失败：") + describe(error));
                                return;
                            }
                            setTextToSend(QString());
                            showNotice(QStringLiteral("已发送到电视"));
                        });
                    });
}

void DeviceDetailView::rebootBox() {
    if (!connection_ || isRebooting_) return;
    auto connection = connection_;
    isRebooting_ = true;
    emit enablementChanged();
    auto ui = ui_;
    platform::spawn(context_.executor, connection->shell("reboot", platform::durations().shellAction),
                    [this, ui](std::exception_ptr error, const std::string&) {
                        ui->post([this, error] {
                            isRebooting_ = false;
                            emit enablementChanged();
                            if (error) showNotice(QStringLiteral("重启失败：") + describe(error));
                            else showNotice(QStringLiteral("盒子正在重启"));
                        });
                    });
}

void DeviceDetailView::handleScannedLink(const QString& text) {
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        showNotice(QStringLiteral("这个二维码里不是链接"));
        return;
    }
    auto reported = [self = QPointer<DeviceDetailView>(this)](bool opened) {
        if (!opened && self) self->showNotice(QStringLiteral("打不开这个链接"));
    };
    if (context_.openURL) {
        context_.openURL(url, std::move(reported));
        return;
    }
    const bool opened = QDesktopServices::openUrl(url);
    // Reported on a later turn, as the system reports the outcome of opening a link.
    QTimer::singleShot(0, this, [reported = std::move(reported), opened] { reported(opened); });
}

void DeviceDetailView::openRemote() {
    if (!offersRemote()) return;
    setShowingRemote(true);
}

void DeviceDetailView::closeRemote() { setShowingRemote(false); }

void DeviceDetailView::edgeDragEnded(double translationX) {
    if (translationX > kOpenDragDistance) openRemote();
}

void DeviceDetailView::panelDragEnded(double translationX) {
    if (showingRemote_ && translationX < -kCloseDragDistance) closeRemote();
}

QString DeviceDetailView::barButtonTitle() const {
    if (isConnected_) return QStringLiteral("断开");
    if (isConnecting_) return QString();
    return QStringLiteral("重连");
}

QString DeviceDetailView::helpText() const {
    const std::string fingerprint =
        context_.keyFingerprint ? context_.keyFingerprint() : keys::ADBKeyManager::shared().keyFingerprint();
    return QString::fromUtf8(kHelpText) + QString::fromStdString(fingerprint) + QString::fromUtf8(kHelpTextEnd);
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
