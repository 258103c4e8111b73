#include "ui/device/qr_scanner.h"

#include <QCamera>
#include <QCameraDevice>
#include <QCoreApplication>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QThreadPool>

#include <cerrno>

#include <unistd.h>

namespace kestro::ui::device {

namespace {

class SystemCamera final : public QRScannerCamera {
public:
    Authorization authorizationStatus() override {
        const QCameraDevice device = QMediaDevices::defaultVideoInput();
        if (!device.isNull() && cameraFailureOf(QString::fromUtf8(device.id())) == Failure::denied)
            return Authorization::denied;
        return Authorization::authorized;
    }
    void requestAccess(std::function<void(bool)> completion) override { completion(true); }

    bool setUpSession(QVideoSink* sink) override {
        const QCameraDevice device = QMediaDevices::defaultVideoInput();
        if (device.isNull()) return false;
        auto camera = std::make_unique<QCamera>(device);
        if (camera->error() != QCamera::NoError) return false;
        session_ = std::make_unique<QMediaCaptureSession>();
        camera_ = std::move(camera);
        session_->setCamera(camera_.get());
        session_->setVideoSink(sink);
        // A camera that another program holds, that is unplugged, or whose access is taken away
        // reports it here, after it started.
        const QString id = QString::fromUtf8(device.id());
        QObject::connect(camera_.get(), &QCamera::errorOccurred, camera_.get(),
                         [this, id](QCamera::Error error, const QString&) {
                             if (error != QCamera::NoError) reportFailure(cameraFailureOf(id));
                         });
        return true;
    }
    void startRunning() override {
        if (camera_) camera_->start();
    }
    void stopRunning() override {
        if (camera_) camera_->stop();
    }

private:
    // The session refers to the camera: declared after it, it is destroyed before it.
    std::unique_ptr<QCamera> camera_;
    std::unique_ptr<QMediaCaptureSession> session_;
};

// Read and written on the UI thread only, like the controllers that use it.
QRScannerController::CameraFactory& cameraFactory() {
    static QRScannerController::CameraFactory factory;
    return factory;
}

std::unique_ptr<QRScannerCamera> makeCamera() {
    const auto& factory = cameraFactory();
    return factory ? factory() : makeSystemCamera();
}

}  // namespace

std::unique_ptr<QRScannerCamera> makeSystemCamera() { return std::make_unique<SystemCamera>(); }

QRScannerCamera::Failure cameraFailureOf(const QString& deviceId) {
    const QByteArray path = deviceId.toLocal8Bit();
    if (!path.startsWith("/dev/")) return QRScannerCamera::Failure::unavailable;
    if (::access(path.constData(), R_OK | W_OK) != 0 && errno == EACCES) return QRScannerCamera::Failure::denied;
    return QRScannerCamera::Failure::unavailable;
}

QRScannerController::QRScannerController(QObject* parent) : QRScannerController(makeCamera(), parent) {}

QRScannerController::QRScannerController(std::unique_ptr<QRScannerCamera> camera, QObject* parent)
    : QObject(parent), camera_(std::move(camera)) {
    // The camera lives no longer than the controller, so its reports can go straight here.
    camera_->setFailureHandler([this](QRScannerCamera::Failure failure) { cameraFailed(failure); });
}

QRScannerController::~QRScannerController() {
    stopSession();
    // The camera's session may still point at a sink of ours; it goes before the sink.
    camera_.reset();
}

void QRScannerController::setCameraFactory(CameraFactory factory) { cameraFactory() = std::move(factory); }

QString QRScannerController::hintText() { return QStringLiteral("把电视上的二维码对准屏幕"); }

QString QRScannerController::unavailableText() {
    return QStringLiteral("没有找到可用的摄像头\n接上摄像头（或关掉正在用它的程序）后再点扫一扫");
}

QString QRScannerController::deniedText() { return QStringLiteral("没有相机权限\n请在设置 → Kestro 里打开相机"); }

QString QRScannerController::cancelText() { return QStringLiteral("取消"); }

QVideoSink* QRScannerController::videoSink() const { return sink_ ? sink_.data() : ownSink_.get(); }

void QRScannerController::setVideoSink(QVideoSink* sink) {
    if (sink == sink_.data()) return;
    sink_ = sink;
    if (frameConnection_) disconnect(frameConnection_);
    if (auto* current = videoSink())
        frameConnection_ = connect(current, &QVideoSink::videoFrameChanged, this, &QRScannerController::frameArrived);
    emit videoSinkChanged();
}

void QRScannerController::setState(State state) {
    if (state == state_) return;
    state_ = state;
    emit stateChanged();
}

void QRScannerController::start() {
    if (started_) return;
    started_ = true;
    if (!sink_ && !ownSink_) {
        ownSink_ = std::make_unique<QVideoSink>();
        frameConnection_ = connect(ownSink_.get(), &QVideoSink::videoFrameChanged, this, &QRScannerController::frameArrived);
    }
    switch (camera_->authorizationStatus()) {
    case QRScannerCamera::Authorization::authorized:
        startSession();
        break;
    case QRScannerCamera::Authorization::notDetermined: {
        setState(WaitingForPermission);
        // The answer may come on any thread and after the sheet has closed: it is moved to the UI
        // thread and finds the controller gone then.
        QPointer<QRScannerController> weak(this);
        camera_->requestAccess([weak](bool granted) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [weak, granted] {
                    if (!weak) return;
                    if (granted) weak->startSession();
                    else weak->showDenied();
                },
                Qt::QueuedConnection);
        });
        break;
    }
    case QRScannerCamera::Authorization::denied:
    case QRScannerCamera::Authorization::restricted:
        showDenied();
        break;
    }
}

void QRScannerController::startSession() {
    if (!camera_->setUpSession(videoSink())) {
        // Without a camera the sheet stays black; the person closes it by swiping it away.
        setState(CameraUnavailable);
        return;
    }
    setState(Scanning);
    running_ = true;
    camera_->startRunning();
}

void QRScannerController::showDenied() { setState(Denied); }

void QRScannerController::stopSession() {
    if (!running_) return;
    running_ = false;
    camera_->stopRunning();
}

void QRScannerController::stop() { stopSession(); }

void QRScannerController::cameraFailed(QRScannerCamera::Failure failure) {
    // Only a running camera can fail; after a code was found the sheet is on its way out.
    if (state_ != Scanning) return;
    stopSession();
    if (failure == QRScannerCamera::Failure::denied) showDenied();
    else setState(CameraUnavailable);
}

void QRScannerController::cancelTapped() { emit cancelled(); }

void QRScannerController::frameArrived(const QVideoFrame& frame) {
    if (!running_ || didFind_ || decoding_ || !frame.isValid()) return;
    // Only the brightness plane is copied here; the decoding itself runs on a worker so the
    // preview stays smooth.
    QImage luma = luminanceOf(frame);
    if (luma.isNull()) return;
    decoding_ = true;
    QPointer<QRScannerController> weak(this);
    QThreadPool::globalInstance()->start([weak, luma = std::move(luma)] {
        auto batch = decodeQRCodes(luma);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, batch = std::move(batch)]() mutable {
                if (weak) weak->decodeFinished(std::move(batch));
            },
            Qt::QueuedConnection);
    });
}

void QRScannerController::decodeFinished(std::vector<QRDetection> batch) {
    decoding_ = false;
    // A frame that was still being decoded when the sheet went away reports nothing.
    if (!running_) return;
    metadataOutput(batch);
}

void QRScannerController::metadataOutput(const std::vector<QRDetection>& batch) {
    if (didFind_) return;
    if (batch.empty()) return;
    const QRDetection& first = batch.front();
    if (!first.readable || first.text.isEmpty()) return;
    didFind_ = true;
    stopSession();
    if (state_ == Scanning) setState(Found);
    emit found(first.text);
}

}  // namespace kestro::ui::device
