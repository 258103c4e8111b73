// The device screen's installations: the files of one pick, one after another, and the helper
// input method before a text that needs it. The other actions are device_actions.cpp.
#include "ui/device/device_detail_view.h"

#include "adb/services/install_hints.h"
#include "apk/apk_info.h"
#include "ui/device/picked_copies.h"
#include "ui/device/device_text.h"

#include <QPointer>

#include <cmath>
#include <utility>

namespace kestro::ui::device {

namespace {

void removeFile(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

// Removes a file when the last holder lets go: after the installation's outcome has been handed
// on, or when it can no longer be because the screen is gone.
std::shared_ptr<void> removeWhenDone(std::filesystem::path file) {
    return std::shared_ptr<void>(nullptr, [file = std::move(file)](void*) { removeFile(file); });
}

// What a failure says, with the package manager's code explained on a line below when it has a
// known one.
QString failureText(const link::LinkError& error) {
    QString text = shownDeviceText(error.description, DeviceTextPlace::dialog);
    if (auto hint = adb::installHint(error.description)) text += QLatin1Char('\n') + QString::fromStdString(*hint);
    return text;
}

// The result of one installed file, as the result alert shows it when it is the only one: the
// verdict, the file's name, then what the box said.
QString singleResult(const QString& name, const std::optional<link::LinkError>& error, const std::string& result) {
    if (error) return QStringLiteral("安装失败 ❌\n") + name + QLatin1Char('\n') + failureText(*error);
    return QStringLiteral("安装成功 ✅\n") + name + QLatin1Char('\n') + shownDeviceText(result, DeviceTextPlace::dialog);
}

}  // namespace

void DeviceDetailView::pickAPKFile() {
    auto completion = [self = QPointer<DeviceDetailView>(this)](DocumentPickerOutcome outcome) {
        auto files = pickedFiles(outcome);
        if (!files.empty()) {
            if (self) self->installAPKs(std::move(files));
            else
                for (const auto& file : files) removeFile(file);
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
    // Until the copies are there the progress is unknown: an indeterminate bar over "正在处理…".
    awaitingPickedCopy_ = true;
    setInstallPercent(std::nullopt);
    setInstallProgress(QString());
    setInstallBatchLine(QString());
    setIsInstalling(true);
}

void DeviceDetailView::installAPK(const std::filesystem::path& fileURL) { installAPKs({fileURL}); }

void DeviceDetailView::installAPKs(std::vector<std::filesystem::path> files) {
    const bool picked = std::exchange(awaitingPickedCopy_, false);
    if ((isInstalling_ && !picked) || !connection_ || files.empty()) {
        // An installation that cannot start leaves no copy behind.
        for (const auto& file : files) removeFile(file);
        if (picked) setIsInstalling(false);
        return;
    }
    installLink_ = connection_;
    installQueue_.clear();
    for (auto& file : files) {
        QString name = QString::fromStdString(pickedFileName(file));
        installQueue_.push_back(InstallItem{std::move(file), std::move(name)});
    }
    installTotal_ = installQueue_.size();
    installOutcomes_.clear();
    beginInstalling();
    installNext();
}

void DeviceDetailView::beginInstalling() {
    setIsInstalling(true);
    idleTimer().setIdleTimerDisabled(true);
    installHolder_ = BackgroundTaskHolder::create(context_.backgroundTasks ? *context_.backgroundTasks
                                                                           : BackgroundTasks::shared());
    installHolder_->begin();
}

void DeviceDetailView::endInstalling() {
    setIsInstalling(false);
    setInstallPercent(std::nullopt);
    idleTimer().setIdleTimerDisabled(false);
    if (installHolder_) std::exchange(installHolder_, nullptr)->end();
}

void DeviceDetailView::installNext() {
    if (installQueue_.empty()) {
        finishInstalls();
        return;
    }
    InstallItem item = std::move(installQueue_.front());
    installQueue_.pop_front();
    const size_t number = installTotal_ - installQueue_.size();
    setInstallBatchLine(installTotal_ > 1 ? QStringLiteral("安装中（%1/%2）：%3").arg(number).arg(installTotal_).arg(item.name)
                                          : QString());
    setInstallPercent(0.0);
    setInstallProgress(QStringLiteral("正在上传 0%"));

    // A file that cannot install is not uploaded at all.
    if (!hasAPKExtension(item.name)) {
        removeFile(item.file);
        installOutcomes_.push_back(
            InstallOutcome{item.name, link::LinkError{link::LinkError::Kind::other, kNotAPKFile}, {}});
        ui_->post([this] { installNext(); });
        return;
    }
    try {
        apk::requireApkFile(item.file);
    } catch (const std::exception& error) {
        removeFile(item.file);
        installOutcomes_.push_back(InstallOutcome{item.name, link::LinkError{link::LinkError::Kind::other, error.what()}, {}});
        // On a later turn, so that a pick of many such files never recurses deeply.
        ui_->post([this] { installNext(); });
        return;
    }
    // The screen's connection, should it have been replaced since the installation began (the box
    // dropped it and came back); without one, the first one, whose failure then says why.
    auto connection = connection_ ? connection_ : installLink_;
    performInstall(std::move(item.file), std::move(connection),
                   [this, name = item.name](std::optional<link::LinkError> error, std::string result) {
                       installOutcomes_.push_back(InstallOutcome{name, std::move(error), std::move(result)});
                       installNext();
                   });
}

void DeviceDetailView::performInstall(std::filesystem::path fileURL, std::shared_ptr<link::DeviceLink> connection,
                                      InstallFinished finished) {
    auto ui = ui_;
    // Progress comes from the link's thread; each report becomes its own step on the UI thread,
    // queued in the order delivered and ahead of the outcome.
    link::DeviceLink::Progress progress = [this, ui](double fraction) {
        ui->post([this, fraction] { applyInstallProgress(fraction); });
    };
    auto removal = removeWhenDone(fileURL);
    connection->install(
        fileURL, std::move(progress),
        [this, ui, removal = std::move(removal), finished = std::move(finished)](std::optional<link::LinkError> error,
                                                                                   std::string result) mutable {
            // The removal travels with the step alone, so the file goes right after the outcome is
            // handed on (or at once, should the screen be gone and the step dropped).
            ui->post([removal = std::move(removal), finished = std::move(finished), error = std::move(error),
                      result = std::move(result)]() mutable {
                finished(std::move(error), std::move(result));
                removal.reset();
            });
        });
}

void DeviceDetailView::finishInstalls() {
    installLink_.reset();
    endInstalling();
    installResultListsFiles_ = installOutcomes_.size() > 1;
    if (installOutcomes_.size() == 1) {
        const auto& only = installOutcomes_.front();
        setInstallResult(singleResult(only.name, only.error, only.result));
    } else {
        // Every file on lines of its own: the mark and its name, then what the box said, and the
        // hint below a failure.
        QStringList entries;
        for (const auto& outcome : installOutcomes_) {
            const QString mark = outcome.error ? QStringLiteral("❌ ") : QStringLiteral("✅ ");
            const QString text = outcome.error ? failureText(*outcome.error) : shownDeviceText(outcome.result, DeviceTextPlace::dialog);
            entries.append(mark + outcome.name + QLatin1Char('\n') + text);
        }
        setInstallResult(entries.join(QStringLiteral("\n\n")));
    }
    installOutcomes_.clear();
    setShowingInstallResult(true);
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

// ---- the helper input method --------------------------------------------------------------------

void DeviceDetailView::installHelperAndSend() {
    setShowingHelperOffer(false);
    const QString text = std::exchange(helperText_, QString());
    if (!connection_ || text.isEmpty()) return;
    if (isInstalling_) {
        // One installation at a time: the packages picked earlier go first.
        showNotice(QString::fromUtf8(kHelperBusy));
        return;
    }
    auto connection = connection_;
    setIsSendingText(true);
    beginInstalling();
    setInstallBatchLine(QString::fromUtf8(kHelperInstalling));
    setInstallPercent(0.0);
    setInstallProgress(QStringLiteral("正在上传 0%"));
    auto ui = ui_;
    link::DeviceLink::Progress progress = [this, ui](double fraction) {
        ui->post([this, fraction] { applyInstallProgress(fraction); });
    };
    connection->installHelper(std::move(progress), [this, ui, text, connection](std::optional<link::LinkError> error,
                                                                                 std::string) {
        ui->post([this, text, connection, error = std::move(error)] {
            endInstalling();
            if (error) {
                setIsSendingText(false);
                showNotice(QString::fromUtf8(kHelperFailed) + failureText(*error));
                return;
            }
            // The helper is there now: the text goes as if "发送" had been tapped again, over the
            // screen's connection (or the one the helper went over, whose failure then says why).
            sendText(text, /*offerHelper=*/false, connection_ ? connection_ : connection);
        });
    });
}

void DeviceDetailView::declineHelper() {
    setShowingHelperOffer(false);
    helperText_.clear();
}

}  // namespace kestro::ui::device
