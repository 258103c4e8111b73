// The device screen's actions: installing a picked APK, sending text, rebooting, opening a scanned
// link and the remote-control panel's layers. The connection life cycle is device_detail_view.cpp.
#include "ui/device/device_detail_view.h"

#include "ui/device/device_text.h"

#include <QDesktopServices>
#include <QPointer>
#include <QTimer>

#include <cmath>
#include <utility>

namespace kestro::ui::device {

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

void DeviceDetailView::performInstall(std::filesystem::path fileURL, std::shared_ptr<link::DeviceLink> connection,
                                      std::function<void()> finished) {
    auto ui = ui_;
    // Progress comes from the link's thread; each report becomes its own step on the UI thread,
    // queued in the order delivered and ahead of the result.
    link::DeviceLink::Progress progress = [this, ui](double fraction) {
        ui->post([this, fraction] { applyInstallProgress(fraction); });
    };
    auto removal = removeWhenDone(fileURL);
    connection->install(
        fileURL, std::move(progress),
        [this, ui, removal = std::move(removal), finished = std::move(finished)](std::optional<link::LinkError> error,
                                                                                   std::string result) mutable {
            // The removal travels with the step alone, so the file goes right after the result is
            // shown (or at once, should the screen be gone and the step dropped).
            ui->post([this, removal = std::move(removal), finished = std::move(finished), error = std::move(error),
                      result = std::move(result)]() mutable {
                setIsInstalling(false);
                setInstallPercent(std::nullopt);
                if (error)
                    setInstallResult(QStringLiteral("安装失败 ❌\n") + shownDeviceText(error->description, DeviceTextPlace::dialog));
                else setInstallResult(QStringLiteral("安装成功 ✅\n") + shownDeviceText(result, DeviceTextPlace::dialog));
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
    auto ui = ui_;
    connection->sendText(textToSend_.toStdString(), [this, ui](std::optional<link::LinkError> error) {
                        ui->post([this, error = std::move(error)] {
                            setIsSendingText(false);
                            if (error) {
                                showNotice(QStringLiteral("发送失败：") + shownDeviceText(error->description, DeviceTextPlace::dialog));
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
    connection->reboot([this, ui](std::optional<link::LinkError> error) {
                        ui->post([this, error = std::move(error)] {
                            isRebooting_ = false;
                            emit enablementChanged();
                            if (error) showNotice(QStringLiteral("重启失败：") + shownDeviceText(error->description, DeviceTextPlace::dialog));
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

}  // namespace kestro::ui::device
