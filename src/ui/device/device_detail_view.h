// The device screen's view model is one QObject because QML binds one object per page: this
// declaration lists every property, command and text of the screen in one place. Its definitions are
// split by concern (device_detail_view.cpp, device_install.cpp, device_text.cpp, …).

#pragma once

#include "store/device_store.h"
#include "store/tv_device.h"
#include "ui/device/background_task.h"
#include "ui/device/file_picker.h"
#include "ui/device/idle_timer.h"
#include "ui/device/ui_thread.h"
#include "ui/link/device_link.h"
#include "ui/remote/remote_control_view.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <asio/any_io_executor.hpp>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestro::ui::device {

// What a device screen takes from the application.
struct DeviceScreenContext {
    // The network thread, where the device list's scans run (and the default links' work).
    asio::any_io_executor executor;
    // Makes the link for each connection attempt. Null means links to real boxes over ADB on
    // `executor`, authenticating with the application's own key.
    link::DeviceLinkFactory links;
    // The application's one store, used on the UI thread; must outlive the screen.
    store::DeviceStore* store = nullptr;
    // Where background tasks are begun; null means BackgroundTasks::shared().
    BackgroundTasks* backgroundTasks = nullptr;
    // Keeps the display awake during an installation; null means IdleTimer::shared().
    IdleTimer* idleTimer = nullptr;
    // Opens a web link in the desktop's browser and then reports, on the UI thread, whether it
    // opened. Null means QDesktopServices::openUrl.
    std::function<void(const QUrl&, std::function<void(bool opened)>)> openURL;
    // Presents the file picker; null means DocumentPickerBridge::presentPicker.
    std::function<void(DocumentPickerBridge::Completion, DocumentPickerBridge::Accepted)> presentPicker;
    // The client key's fingerprint; null means the application's key manager's.
    std::function<std::string()> keyFingerprint;
    // The key's fingerprint as a TV shows it when it asks to allow the key; null means the
    // application's key manager's.
    std::function<std::string()> tvKeyFingerprint;
};

// The device screen's state for one TV box and its connection life cycle: it connects when the
// screen appears, reconnects by itself a bounded number of times after the transport reports a
// drop, holds a background task while connected in the background, checks the connection when the
// application returns to the foreground, and closes it when the screen goes away.
//
// Every member runs on the UI thread. The screen's connection is a device link (ui/link); the link
// does the network work and its outcomes come back through a UiThreadHandle; an outcome is applied
// only while the connection it was started with is still the screen's current one.
class DeviceDetailView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the device list opens device screens")
    Q_PROPERTY(QString name READ name NOTIFY nameChanged)
    Q_PROPERTY(QString host READ host CONSTANT)
    Q_PROPERTY(ScenePhase scenePhase READ scenePhase NOTIFY scenePhaseChanged)
    Q_PROPERTY(bool hasConnection READ hasConnection NOTIFY connectionChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(bool isConnecting READ isConnecting NOTIFY isConnectingChanged)
    // Empty while there is no error (hasError false).
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorMessageChanged)
    Q_PROPERTY(bool wasConnected READ wasConnected NOTIFY wasConnectedChanged)
    Q_PROPERTY(bool userDisconnected READ userDisconnected NOTIFY userDisconnectedChanged)
    Q_PROPERTY(int reconnectAttempts READ reconnectAttempts NOTIFY reconnectAttemptsChanged)
    Q_PROPERTY(int maxReconnectAttempts READ maxReconnectAttempts CONSTANT)
    Q_PROPERTY(bool authFailed READ authFailed NOTIFY authFailedChanged)
    // The box was sent the app's key and asks a person on the TV to allow it (until the attempt ends).
    Q_PROPERTY(bool awaitingAllow READ awaitingAllow NOTIFY awaitingAllowChanged)

    // The state of the screen's actions (installing, sending text, the scanner and remote sheets,
    // notices). installPercent is undefined while absent.
    Q_PROPERTY(QVariant installPercent READ installPercentValue NOTIFY installPercentChanged)
    Q_PROPERTY(QString installProgress READ installProgress NOTIFY installProgressChanged)
    // Above the progress line while several files install ("安装中（2/3）：name.apk") or the helper
    // does; empty for the installation of one picked file.
    Q_PROPERTY(QString installBatchLine READ installBatchLine NOTIFY installBatchLineChanged)
    Q_PROPERTY(bool isInstalling READ isInstalling NOTIFY isInstallingChanged)
    Q_PROPERTY(QString installResult READ installResult NOTIFY installResultChanged)
    // The result lists several files, one entry each (read best aligned to the leading edge).
    Q_PROPERTY(bool installResultListsFiles READ installResultListsFiles NOTIFY installResultChanged)
    Q_PROPERTY(bool showingInstallResult READ showingInstallResult WRITE setShowingInstallResult NOTIFY showingInstallResultChanged)
    Q_PROPERTY(bool showingScanner READ showingScanner WRITE setShowingScanner NOTIFY showingScannerChanged)
    Q_PROPERTY(bool showingRemote READ showingRemote WRITE setShowingRemote NOTIFY showingRemoteChanged)
    Q_PROPERTY(QString textToSend READ textToSend WRITE setTextToSend NOTIFY textToSendChanged)
    Q_PROPERTY(bool isSendingText READ isSendingText NOTIFY isSendingTextChanged)
    // The offer to put the helper input method on the box, for text the box cannot type without it.
    Q_PROPERTY(bool showingHelperOffer READ showingHelperOffer WRITE setShowingHelperOffer NOTIFY showingHelperOfferChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(bool showingNotice READ showingNotice WRITE setShowingNotice NOTIFY showingNoticeChanged)

    // What the page offers, derived from the state above.
    Q_PROPERTY(QString barButtonTitle READ barButtonTitle NOTIFY enablementChanged)
    Q_PROPERTY(bool canPickAPK READ canPickAPK NOTIFY enablementChanged)
    Q_PROPERTY(bool canScan READ canScan NOTIFY enablementChanged)
    Q_PROPERTY(bool canReboot READ canReboot NOTIFY enablementChanged)
    Q_PROPERTY(bool canSendText READ canSendText NOTIFY enablementChanged)
    Q_PROPERTY(bool offersRemote READ offersRemote NOTIFY enablementChanged)
    Q_PROPERTY(QString installProgressLine READ installProgressLine NOTIFY installProgressChanged)
    Q_PROPERTY(QString helpText READ helpText NOTIFY helpTextChanged)
    Q_PROPERTY(kestro::ui::remote::RemoteControlView* remote READ remote CONSTANT)
    Q_PROPERTY(int edgeStripWidth READ edgeStripWidth CONSTANT)
    Q_PROPERTY(int dragRecognitionDistance READ dragRecognitionDistance CONSTANT)
    Q_PROPERTY(int remoteAnimationMilliseconds READ remoteAnimationMilliseconds CONSTANT)

public:
    enum class ScenePhase { active, inactive, background };
    Q_ENUM(ScenePhase)

    struct ConnectOptions {
        bool reconnecting = false;
        bool silent = false;
    };

    static constexpr int kMaxReconnectAttempts = 5;
    static constexpr const char* kAuthorizationHint =
        "请在电视上点“允许 USB 调试”，并勾上“一律允许”，下次就不用再点了";
    // The status line from the moment the app's key has gone to a box that does not know it, with
    // the fingerprint that the TV's prompt shows below it.
    static constexpr const char* kAllowOnTVText = "请在电视上点“允许”：电视上弹出了“允许 USB 调试吗？”的窗口";
    static constexpr const char* kTVFingerprintLabel = "电视上显示的指纹：";
    // The handshake ran out of time before the box asked about the key at all: nobody on the TV
    // was asked anything, the box itself did not answer.
    static constexpr const char* kNotAnsweringText = "盒子没有回应：请确认盒子开着、和手机在同一个 WiFi 下，再点重连";
    static constexpr const char* kGaveUpText = "连接已断开，请点重连";
    // The status line after "断开" (or the screen leaving).
    static constexpr const char* kDisconnectedText = "已断开连接";
    static constexpr const char* kHelpText =
        "第一次连接时，电视上会弹出“允许 USB 调试吗？”的窗口，请在电视上点“允许”。之后再连就不用点了（重装 App "
        "会换钥匙，要再点一次）。打开 App 会自动连上次的盒子。\n\n扫一扫：电视上显示二维码时（比如传文字页面），扫一下就在"
        "系统浏览器里打开那个页面，粘贴文字点发送，中文也能发到电视上。遥控器：从屏幕左边往右滑，或者点左边的小标签，就"
        "能拉出来（窗口够宽时点“遥控器”，它在操作旁边打开）；点外面、往左拉或按 Esc 就收回去。遥控器打开时也能用键盘："
        "方向键、回车（确定）、退格（返回）、Home（主页）、M（菜单）、P（电源）、+ 和 -（音量）、0（静音）。\n\n键盘："
        "Tab 在按钮之间移动，回车或空格按下，Esc 关掉弹窗；Ctrl+R 刷新设备，Ctrl+O 安装 APK，Ctrl+K 打开遥控器，Alt+← "
        "返回。\n\n钥匙指纹：";
    static constexpr const char* kHelpTextEnd = "（两次打开一样，说明钥匙存住了）";

    // What the installation of the helper input method shows (the page words the offer itself).
    static constexpr const char* kHelperInstalling = "正在安装输入助手";
    static constexpr const char* kHelperFailed = "安装输入助手失败：";
    static constexpr const char* kHelperBusy = "正在安装别的安装包，装完后再点一次发送";
    // The verdict on a picked file whose name is not an APK's; it is not uploaded.
    static constexpr const char* kNotAPKFile = "这不是安装包（APK）文件";

    // The remote-control layers, in the page's points.
    static constexpr int kEdgeStripWidth = 20;
    static constexpr int kDragRecognitionDistance = 10;
    // A drag on the edge strip opens the panel when it ends more than this far to the right.
    static constexpr double kOpenDragDistance = 60;
    // A drag on the open panel closes it when it ends more than this far to the left.
    static constexpr double kCloseDragDistance = 80;
    static constexpr int kRemoteAnimationMilliseconds = 250;

    DeviceDetailView(store::TVDevice device, DeviceScreenContext context, QObject* parent = nullptr);
    ~DeviceDetailView() override;

    // The screen came on display: connect. The connection's end is heard of from then on, for as
    // long as it is the screen's connection.
    Q_INVOKABLE void appear();
    // The screen left the display: close the connection, which also stops every pending automatic
    // reconnect, and forget it, so that its end is news no more.
    Q_INVOKABLE void disappear();

    // Starts a new connection attempt; the last call wins and the previous connection is closed.
    void connect(ConnectOptions options);
    Q_INVOKABLE void connect(bool reconnecting, bool silent) { connect(ConnectOptions{reconnecting, silent}); }
    // The user's "断开" (and the screen leaving): closes the connection, says so in the status line
    // and blocks automatic reconnects until the next connect().
    Q_INVOKABLE void disconnect();
    // The current connection was lost (or an automatic attempt failed): schedule the next attempt.
    void handleDisconnect();
    // The application came back to the foreground.
    void resumeFromBackground();

    // Applies a change of the application's scene phase.
    void setScenePhase(ScenePhase phase);
    static ScenePhase scenePhaseOf(Qt::ApplicationState state);
    // The phase the desktop shows now (see DesktopScenePhase); the screen follows it by itself.
    static ScenePhase desktopScenePhase();

    // ---- actions ----
    // "安装 APK": asks the file picker for APKs and installs the private copies it hands over. The
    // screen counts as installing from the moment the person has chosen the files.
    Q_INVOKABLE void pickAPKFile();
    // Installs the file at `fileURL` (a private copy that is deleted afterwards) over the current
    // connection, keeping the display awake and a background task held until it is done. One
    // installation at a time: while one runs, or without a connection, the copy is deleted and
    // nothing starts.
    void installAPK(const std::filesystem::path& fileURL);
    Q_INVOKABLE void installAPK(const QString& filePath) { installAPK(std::filesystem::path(filePath.toStdString())); }
    // Installs several picked files (private copies) one after another, in the order given, as one
    // installation: one result lists every file. A file that is not an installable package is not
    // uploaded; a failed file does not stop the next one. One file is installAPK().
    void installAPKs(std::vector<std::filesystem::path> files);
    // Runs the installation of one file over `connection` and shows its progress, deletes the file
    // once the outcome has been handed to `finished` on the UI thread (or at once when the screen
    // is gone by then).
    using InstallFinished = std::function<void(std::optional<link::LinkError> error, std::string result)>;
    void performInstall(std::filesystem::path fileURL, std::shared_ptr<link::DeviceLink> connection,
                        InstallFinished finished);
    // One progress report of the running installation (a fraction from 0 to 1), on the UI thread.
    void applyInstallProgress(double fraction);
    // "发送": types textToSend into the TV's focused field. Text that the box can only type with the
    // helper input method, on a box without it, brings up the offer to install it.
    Q_INVOKABLE void sendTextToTV();
    // The offer's "安装": installs the helper (its progress in the install block), then sends the
    // text that brought up the offer. "取消": the text stays in the field, nothing is sent.
    Q_INVOKABLE void installHelperAndSend();
    Q_INVOKABLE void declineHelper();
    // "重启盒子", without asking first. A reboot that is still on its way makes further taps do
    // nothing, so the box is sent "reboot" once.
    Q_INVOKABLE void rebootBox();
    // A text the QR scanner read: opens it in the browser when it is an http or https link.
    Q_INVOKABLE void handleScannedLink(const QString& text);

    // The remote-control panel: the tab and the edge strip open it, the dim layer, the panel's
    // close button and a leftward drag close it.
    Q_INVOKABLE void openRemote();
    Q_INVOKABLE void closeRemote();
    // A drag on the edge strip ended with this horizontal translation.
    Q_INVOKABLE void edgeDragEnded(double translationX);
    // A drag on the open panel ended with this horizontal translation.
    Q_INVOKABLE void panelDragEnded(double translationX);

    QString barButtonTitle() const;
    bool canPickAPK() const { return isConnected_ && !isInstalling_; }
    bool canScan() const { return isConnected_ && !isInstalling_; }
    bool canReboot() const { return isConnected_ && !isRebooting_; }
    bool canSendText() const { return isConnected_ && !textToSend_.isEmpty() && !isSendingText_; }
    bool offersRemote() const { return !showingRemote_ && isConnected_; }
    QString installProgressLine() const;
    // The help text with the key's fingerprint, read anew every time it is asked for.
    QString helpText() const;
    remote::RemoteControlView* remote() const { return remote_; }
    int edgeStripWidth() const { return kEdgeStripWidth; }
    int dragRecognitionDistance() const { return kDragRecognitionDistance; }
    int remoteAnimationMilliseconds() const { return kRemoteAnimationMilliseconds; }

    const store::TVDevice& device() const { return device_; }
    // The box's name as the screen shows it (see link::shownDeviceText).
    QString name() const;
    QString host() const { return QString::fromStdString(device_.host); }
    ScenePhase scenePhase() const { return scenePhase_; }
    // The connection in use, for the screen's actions and the remote-control panel.
    const std::shared_ptr<link::DeviceLink>& connection() const { return connection_; }
    bool hasConnection() const { return connection_ != nullptr; }
    QString statusText() const { return statusText_; }
    bool isConnected() const { return isConnected_; }
    bool isConnecting() const { return isConnecting_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    QString errorMessageText() const { return errorMessage_.value_or(QString()); }
    bool hasError() const { return errorMessage_.has_value(); }
    bool wasConnected() const { return wasConnected_; }
    bool userDisconnected() const { return userDisconnected_; }
    int reconnectAttempts() const { return reconnectAttempts_; }
    int maxReconnectAttempts() const { return kMaxReconnectAttempts; }
    bool authFailed() const { return authFailed_; }
    bool awaitingAllow() const { return awaitingAllow_; }
    const std::shared_ptr<BackgroundTaskHolder>& backgroundHolder() const { return backgroundHolder_; }

    const std::optional<double>& installPercent() const { return installPercent_; }
    QVariant installPercentValue() const { return installPercent_ ? QVariant(*installPercent_) : QVariant(); }
    QString installProgress() const { return installProgress_; }
    QString installBatchLine() const { return installBatchLine_; }
    bool isInstalling() const { return isInstalling_; }
    QString installResult() const { return installResult_; }
    bool installResultListsFiles() const { return installResultListsFiles_; }
    bool showingInstallResult() const { return showingInstallResult_; }
    bool showingScanner() const { return showingScanner_; }
    bool showingRemote() const { return showingRemote_; }
    QString textToSend() const { return textToSend_; }
    bool isSendingText() const { return isSendingText_; }
    bool showingHelperOffer() const { return showingHelperOffer_; }
    QString notice() const { return notice_; }
    bool showingNotice() const { return showingNotice_; }

    void setInstallPercent(std::optional<double> value);
    void setInstallProgress(const QString& value);
    void setInstallBatchLine(const QString& value);
    void setIsInstalling(bool value);
    void setInstallResult(const QString& value);
    void setShowingInstallResult(bool value);
    void setShowingScanner(bool value);
    void setShowingRemote(bool value);
    void setTextToSend(const QString& value);
    void setIsSendingText(bool value);
    void setShowingHelperOffer(bool value);
    void setNotice(const QString& value);
    void setShowingNotice(bool value);

signals:
    // The box's model, learnt on connecting, became its name.
    void nameChanged();
    void scenePhaseChanged();
    void connectionChanged();
    void statusTextChanged();
    void isConnectedChanged();
    void isConnectingChanged();
    void errorMessageChanged();
    void wasConnectedChanged();
    void userDisconnectedChanged();
    void reconnectAttemptsChanged();
    void authFailedChanged();
    void awaitingAllowChanged();
    void installPercentChanged();
    void installProgressChanged();
    void installBatchLineChanged();
    void isInstallingChanged();
    void installResultChanged();
    void showingInstallResultChanged();
    void showingScannerChanged();
    void showingRemoteChanged();
    void textToSendChanged();
    void isSendingTextChanged();
    void showingHelperOfferChanged();
    void noticeChanged();
    void showingNoticeChanged();
    void enablementChanged();
    void helpTextChanged();

private:
    void setConnection(std::shared_ptr<link::DeviceLink> connection);
    void applyConnectOutcome(const std::shared_ptr<link::DeviceLink>& attempt,
                             const std::optional<link::LinkError>& error, ConnectOptions options);
    void applyKeySent(const std::shared_ptr<link::DeviceLink>& attempt, const std::string& fingerprint);
    void applyLivenessOutcome(const std::shared_ptr<link::DeviceLink>& checked, bool alive);
    void reconnectTimerFired();
    void showNotice(const QString& text);
    void pickedFileAccepted();

    // One file of the running installation and what became of it.
    struct InstallItem {
        std::filesystem::path file;
        QString name;  // the name the person picked it under
    };
    struct InstallOutcome {
        QString name;
        std::optional<link::LinkError> error;
        std::string result;
    };
    // The display kept awake, a background task held and the progress block shown, for as long as
    // an installation (of picked files or of the helper) runs.
    void beginInstalling();
    void endInstalling();
    void installNext();
    void finishInstalls();
    // Sends `text` over `connection`; `offerHelper` brings up the helper offer when the box needs
    // the helper for it, otherwise that is a failure like any other.
    void sendText(const QString& text, bool offerHelper, std::shared_ptr<link::DeviceLink> connection);
    IdleTimer& idleTimer() const;

    void setStatusText(const QString& value);
    void setIsConnected(bool value);
    void setIsConnecting(bool value);
    void setErrorMessage(std::optional<QString> value);
    void setWasConnected(bool value);
    void setUserDisconnected(bool value);
    void setReconnectAttempts(int value);
    void setAuthFailed(bool value);
    void setAwaitingAllow(bool value);

    store::TVDevice device_;
    DeviceScreenContext context_;
    ScenePhase scenePhase_ = ScenePhase::active;
    std::shared_ptr<link::DeviceLink> connection_;
    QString statusText_;
    bool isConnected_ = false;
    bool isConnecting_ = true;
    std::optional<QString> errorMessage_;
    bool wasConnected_ = false;
    bool userDisconnected_ = false;
    int reconnectAttempts_ = 0;
    bool authFailed_ = false;
    bool awaitingAllow_ = false;
    // The current attempt has sent the app's key (set with awaitingAllow_, kept after it ends).
    bool keySent_ = false;
    std::shared_ptr<BackgroundTaskHolder> backgroundHolder_;

    std::optional<double> installPercent_;
    QString installProgress_;
    QString installBatchLine_;
    bool isInstalling_ = false;
    QString installResult_;
    bool installResultListsFiles_ = false;
    bool showingInstallResult_ = false;
    bool showingScanner_ = false;
    bool showingRemote_ = false;
    QString textToSend_;
    bool isSendingText_ = false;
    bool showingHelperOffer_ = false;
    // The text that brought up the helper offer, sent once the helper is on the box.
    QString helperText_;
    QString notice_;
    bool showingNotice_ = false;

    // A picked file is being copied into the private cache; its installation has not begun.
    bool awaitingPickedCopy_ = false;
    // The "reboot" command has been sent and has not come back yet.
    bool isRebooting_ = false;

    remote::RemoteControlView* remote_ = nullptr;
    // The running installation's own background task; ended with the installation, or with the
    // screen if it goes first.
    std::shared_ptr<BackgroundTaskHolder> installHolder_;
    // The running installation of picked files: those still to install, how many there were, what
    // became of those done, and the connection it started on (for the files after a connection
    // that went away).
    std::deque<InstallItem> installQueue_;
    size_t installTotal_ = 0;
    std::vector<InstallOutcome> installOutcomes_;
    std::shared_ptr<link::DeviceLink> installLink_;

    std::shared_ptr<UiThreadHandle> ui_;
};

// Makes sure the module Kestro.Device (the device screen's C++ types and pages) is linked in; see
// registerRemoteQmlTypes().
void registerDeviceQmlTypes();

}  // namespace kestro::ui::device
