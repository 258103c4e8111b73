// The device screen's actions: sending text, rebooting, opening a scanned link and the
// remote-control panel's layers. Installations are device_install.cpp, the connection life cycle
// device_detail_view.cpp.
#include "ui/device/device_detail_view.h"

#include "ui/device/device_text.h"

#include <QDesktopServices>
#include <QPointer>
#include <QTimer>

#include <utility>

namespace kestro::ui::device {

IdleTimer& DeviceDetailView::idleTimer() const {
    return context_.idleTimer ? *context_.idleTimer : IdleTimer::shared();
}

void DeviceDetailView::showNotice(const QString& text) {
    // The text goes first, so that a page reacting to showingNoticeChanged already reads the new
    // one.
    setNotice(text);
    setShowingNotice(true);
}

void DeviceDetailView::sendTextToTV() {
    if (!connection_ || textToSend_.isEmpty()) return;
    sendText(textToSend_, /*offerHelper=*/true, connection_);
}

void DeviceDetailView::sendText(const QString& text, bool offerHelper, std::shared_ptr<link::DeviceLink> connection) {
    setIsSendingText(true);
    auto ui = ui_;
    // The callback owns its own reference to the UI handle and uses this only inside the posted
    // closure, never directly on the turn or thread where the link reports.
    connection->sendText(text.toStdString(), [this, ui, text, offerHelper](std::optional<link::LinkError> error) {
        ui->post([this, text, offerHelper, error = std::move(error)] {
            setIsSendingText(false);
            if (error && error->kind == link::LinkError::Kind::helperMissing && offerHelper) {
                // Nothing was typed; the text waits in the field while the person decides.
                helperText_ = text;
                setShowingHelperOffer(true);
                return;
            }
            if (error) {
                showNotice(QStringLiteral("发送失败：") + shownDeviceText(error->description, DeviceTextPlace::dialog));
                return;
            }
            // Only success empties the field; after a failure the text is still there to be sent
            // again.
            setTextToSend(QString());
            showNotice(QStringLiteral("已发送到电视"));
        });
    });
}

void DeviceDetailView::rebootBox() {
    if (!connection_ || isRebooting_) return;
    auto connection = connection_;
    isRebooting_ = true;
    // isRebooting_ has no change signal of its own for the constructor to forward, so canReboot is
    // announced by hand, here and again when the outcome arrives.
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
    // The scheme test does more than isValid(): a plain word such as "hello" parses as a valid
    // relative URL with an empty scheme, and is turned away only here.
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        showNotice(QStringLiteral("这个二维码里不是链接"));
        return;
    }
    // openURL may report long after the call, when the screen is already gone, so the closure
    // holds a QPointer and then says nothing.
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
    // edgeDragEnded() comes here whatever the state, so this check is what keeps a drag from
    // opening the panel without a connection.
    if (!offersRemote()) return;
    setShowingRemote(true);
}

void DeviceDetailView::closeRemote() { setShowingRemote(false); }

void DeviceDetailView::edgeDragEnded(double translationX) {
    // The limit itself does not count: a drag of 60 leaves the panel closed, 61 opens it.
    if (translationX > kOpenDragDistance) openRemote();
}

void DeviceDetailView::panelDragEnded(double translationX) {
    // Leftward is negative: with the panel open, -80 leaves it open and -81 closes it.
    if (showingRemote_ && translationX < -kCloseDragDistance) closeRemote();
}

}  // namespace kestro::ui::device
