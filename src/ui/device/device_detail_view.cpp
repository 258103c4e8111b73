/*
 * Runs the device screen's connection as a state machine made of flags. An attempt goes from
 * connect() to applyConnectOutcome(); a lost link enters handleDisconnect(), which counts the loss
 * and starts a timer that leads back to connect(). Link callbacks are posted to the UI thread and
 * compared there with connection_, so that the outcome of a replaced link cannot alter the current
 * state. Scene-phase changes come in from the side: they hold or end the background task and, on
 * return, probe the link or reconnect. The setters near the end signal only real changes, and the
 * constructor forwards some of those signals to enablementChanged.
 */
#include "ui/device/device_detail_view.h"

#include "keys/key_manager.h"
#include "platform/durations.h"
#include "ui/device/desktop_scene_phase.h"
#include "ui/device/qr_scanner.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <utility>

namespace kestro::ui::device {
namespace {

std::chrono::milliseconds toMilliseconds(double seconds) {
    // Rounded up, so that a delay below one millisecond does not become zero: 0.0004 s is 0.4 ms
    // and gives 1 ms.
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
      ui_(UiThreadHandle::create(this)) {
    remote_ = new remote::RemoteControlView(nullptr, [this] { closeRemote(); }, this);
    // The button title, the can... properties and offersRemote share enablementChanged as their
    // notification, so a flag they read must have its signal in this list, or the page keeps
    // showing the old answer. QObject::connect is spelled out because this class's own connect()
    // hides it.
    for (auto signal : {&DeviceDetailView::isConnectedChanged, &DeviceDetailView::isInstallingChanged,
                        &DeviceDetailView::textToSendChanged, &DeviceDetailView::isSendingTextChanged,
                        &DeviceDetailView::showingRemoteChanged, &DeviceDetailView::isConnectingChanged})
        QObject::connect(this, signal, this, &DeviceDetailView::enablementChanged);
    // The first handshake may be what creates the key, so the fingerprint is read again then.
    QObject::connect(this, &DeviceDetailView::isConnectedChanged, this, &DeviceDetailView::helpTextChanged);
    // Assigned directly, because the starting phase is not a transition: it emits nothing and
    // touches no background task.
    scenePhase_ = desktopScenePhase();
    if (qGuiApp)
        QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                         [this] { setScenePhase(desktopScenePhase()); });
    // Needed besides the application-state signal: with a watched window, desktopScenePhase()
    // reads a flag that DesktopScenePhase updates only on a later turn, so the handler above may
    // still see the old phase.
    QObject::connect(&DesktopScenePhase::shared(), &DesktopScenePhase::backgroundChanged, this,
                     [this] { setScenePhase(desktopScenePhase()); });
}

DeviceDetailView::~DeviceDetailView() {
    // Detached before the link is closed, because the link's callbacks post closures that use this
    // object.
    ui_->detach();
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
    emit helpTextChanged();
    connect(ConnectOptions{.reconnecting = false, .silent = false});
}

void DeviceDetailView::disappear() { disconnect(); }

void DeviceDetailView::setConnection(std::shared_ptr<link::DeviceLink> connection) {
    connection_ = std::move(connection);
    // The panel gets the link before the signal goes out, so a listener finds both on the same
    // one.
    remote_->setConnection(connection_);
    emit connectionChanged();
}

void DeviceDetailView::connect(ConnectOptions options) {
    setIsConnecting(true);
    setIsConnected(false);
    // Clearing this and authFailed_ lets handleDisconnect() act again, since it returns early
    // while either is set. wasConnected_ and reconnectAttempts_ are left alone, so a chain of
    // automatic attempts keeps its count.
    setUserDisconnected(false);
    setAuthFailed(false);
    setErrorMessage(std::nullopt);
    if (options.silent) setStatusText(QStringLiteral("正在恢复连接…"));
    else if (options.reconnecting) setStatusText(QStringLiteral("连接断了，正在重连…"));
    else setStatusText(QStringLiteral("正在连接…"));

    auto attempt = context_.links(device_.host);
    auto ui = ui_;
    // The link's end is news only while it is still the screen's connection; the handler holds the
    // link weakly, so a link and its handler never keep each other alive.
    std::weak_ptr<link::DeviceLink> weak = attempt;
    attempt->setDisconnectHandler([this, ui, weak] {
        auto ended = weak.lock();
        if (!ended) return;
        ui->post([this, ended] {
            // Compared on the UI turn and not when the link ended, because connection_ may have
            // been replaced in between.
            if (ended == connection_) handleDisconnect();
        });
    });
    auto previous = connection_;
    setConnection(attempt);
    // Closed only after connection_ points to the new attempt; in the other order the old link's
    // end could pass for a loss of the current connection and start a reconnect.
    if (previous) previous->disconnect();

    // The callback holds the attempt strongly, so that even a replaced one still exists when its
    // outcome arrives and can be closed if it succeeded.
    attempt->connect(platform::durations().handshakeScreen,
                     [this, ui, attempt, options](std::optional<link::LinkError> error) {
                         ui->post([this, attempt, error = std::move(error), options] {
                             applyConnectOutcome(attempt, error, options);
                         });
                     });
}

void DeviceDetailView::applyConnectOutcome(const std::shared_ptr<link::DeviceLink>& attempt,
                                           const std::optional<link::LinkError>& error, ConnectOptions options) {
    const bool current = attempt == connection_;
    if (!error) {
        if (!current) {
            // A superseded attempt (or one that finished after the screen left) must not stay open.
            attempt->disconnect();
            return;
        }
        setIsConnected(true);
        setIsConnecting(false);
        // From here on a drop is answered with automatic reconnects; before the first success
        // handleDisconnect() ignores it. Resetting the count next gives a later drop all five
        // attempts again.
        setWasConnected(true);
        setReconnectAttempts(0);
        setAuthFailed(false);
        auto model = attempt->deviceModel();
        setStatusText(QStringLiteral("已连接到 ") + QString::fromStdString(model ? *model : attempt->host()));
        if (context_.store) context_.store->markConnected(device_);
        return;
    }
    // A replaced attempt that failed has nothing open to close, and its error must not overwrite
    // the state of the current one.
    if (!current) return;

    setIsConnected(false);
    setIsConnecting(false);
    // Tested before the automatic-retry case, so an unanswered prompt ends the chain: authFailed_
    // stops handleDisconnect() until the next connect() or a return to the foreground.
    if (error->kind == link::LinkError::Kind::authorizationTimeout) {
        setAuthFailed(true);
        setErrorMessage(QString::fromUtf8(kAuthorizationHint));
    } else if (options.reconnecting && wasConnected_ && !userDisconnected_) {
        // A failed automatic attempt counts as one more lost connection.
        handleDisconnect();
    } else {
        // A first or manual attempt that fails ends here with its error and is not repeated.
        setErrorMessage(QString::fromStdString(error->description));
    }
}

void DeviceDetailView::disconnect() {
    // Set before the link is touched, so that neither its end nor a pending reconnect timer brings
    // the connection back.
    setUserDisconnected(true);
    auto taken = connection_;
    // Forgotten before it is closed, as in connect(), so that its end no longer matches
    // connection_.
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
    // Counts losses since the last success: the first to the fifth raise the count from 0 to 5 and
    // each start a timer, the sixth finds 5 and gives up.
    if (reconnectAttempts_ >= kMaxReconnectAttempts) {
        setIsConnecting(false);
        setErrorMessage(QString::fromUtf8(kGaveUpText));
        return;
    }
    setReconnectAttempts(reconnectAttempts_ + 1);
    // Already true during the delay, although no attempt runs yet: resumeFromBackground() sees it
    // and leaves the reconnect to the timer.
    setIsConnecting(true);
    setStatusText(QStringLiteral("连接断了，正在重连…"));
    // The timer belongs to this object, so it dies with the screen; while the screen lives it
    // always fires and checks whether the user closed the connection in the meantime.
    QTimer::singleShot(toMilliseconds(platform::durations().reconnectDelay), Qt::PreciseTimer, this,
                       [this] { reconnectTimerFired(); });
}

void DeviceDetailView::reconnectTimerFired() {
    // A connect() called during the delay may have succeeded already, and another attempt would
    // close that working link.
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
            // Nothing is held for a connection still being made; the phase is not looked at again
            // when it succeeds in the background.
            if (isConnected_) backgroundHolder_->begin();
            break;
        case ScenePhase::active:
            // Also reached from inactive, so end() can come without a begin() before it, and the
            // connection is checked then too.
            backgroundHolder_->end();
            resumeFromBackground();
            break;
        // Neither begins nor ends a task: one begun in the background is kept through inactive
        // until the application is active.
        case ScenePhase::inactive: break;
    }
}

void DeviceDetailView::resumeFromBackground() {
    if (userDisconnected_) return;
    // isConnected_ only says that no loss has been reported so far, so the link itself is asked.
    if (isConnected_ && connection_) {
        auto checked = connection_;
        auto ui = ui_;
        checked->ping(platform::durations().livenessProbe, [this, ui, checked](bool alive) {
            ui->post([this, checked, alive] { applyLivenessOutcome(checked, alive); });
        });
        return;
    }
    if (!wasConnected_ || isConnecting_) return;
    // A return to the foreground starts the count anew, so a screen that had given up gets its
    // five attempts again.
    setReconnectAttempts(0);
    setAuthFailed(false);
    connect(ConnectOptions{.reconnecting = true, .silent = true});
}

void DeviceDetailView::applyLivenessOutcome(const std::shared_ptr<link::DeviceLink>& checked, bool alive) {
    if (alive) return;
    // The link may have been replaced or closed while the probe ran; its answer then says nothing
    // about the current connection.
    if (checked != connection_ || userDisconnected_) return;
    setReconnectAttempts(0);
    setAuthFailed(false);
    // connect() also closes the link that did not answer, as the previous connection.
    connect(ConnectOptions{.reconnecting = true, .silent = true});
}

QString DeviceDetailView::barButtonTitle() const {
    if (isConnected_) return QStringLiteral("断开");
    // Empty during an attempt and also during the delay between automatic ones, as isConnecting_
    // covers both.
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
// Stores before it signals, so that a slot reading the property gets the new value. An equal value
// signals nothing, which lets callers such as connect() set every flag without checking it first.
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
    // No value and an empty text are different here: only nullopt makes hasError false.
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
// A change also reaches enablementChanged through the constructor, so canSendText is read again
// when the field is typed in or emptied.
void DeviceDetailView::setTextToSend(const QString& value) { assign(this, textToSend_, value, &DeviceDetailView::textToSendChanged); }
void DeviceDetailView::setIsSendingText(bool value) { assign(this, isSendingText_, value, &DeviceDetailView::isSendingTextChanged); }
void DeviceDetailView::setNotice(const QString& value) { assign(this, notice_, value, &DeviceDetailView::noticeChanged); }
void DeviceDetailView::setShowingNotice(bool value) { assign(this, showingNotice_, value, &DeviceDetailView::showingNoticeChanged); }

void registerDeviceQmlTypes() {
    // QML can name the type and its ScenePhase values, but creating one there fails with this
    // message.
    qmlRegisterUncreatableType<DeviceDetailView>("Kestro.Device", 1, 0, "DeviceDetailView",
                                                 QStringLiteral("the device list opens device screens"));
    registerQRScannerQmlTypes();
}

}  // namespace kestro::ui::device
