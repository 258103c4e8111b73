#pragma once

#include "ui/device/qr_frame_decoder.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QVideoFrame>
#include <QVideoSink>

#include <functional>
#include <memory>
#include <vector>

namespace kestro::ui::device {

// The camera services the QR scanner uses: access permission and a capture session that feeds a
// video sink. The system camera is Qt Multimedia's default video input; another platform, or a
// test, can put its own in place through QRScannerController::setCameraFactory().
class QRScannerCamera {
public:
    enum class Authorization { authorized, notDetermined, denied, restricted };
    // What went wrong with a camera that was already set up: it is busy or gone, or access to it
    // was refused. The scanner then shows what it shows for the same trouble at start.
    enum class Failure { unavailable, denied };

    virtual ~QRScannerCamera() = default;
    // Where a failure after setUpSession() is reported, on the UI thread.
    void setFailureHandler(std::function<void(Failure)> handler) { failureHandler_ = std::move(handler); }
    virtual Authorization authorizationStatus() = 0;
    // Asks the person for access. `completion` may run on any thread, also after the scanner that
    // asked has gone.
    virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
    // Builds a session that will deliver frames to `sink`. False when there is no camera or it
    // cannot be set up; the reason is not reported.
    virtual bool setUpSession(QVideoSink* sink) = 0;
    virtual void startRunning() = 0;
    virtual void stopRunning() = 0;

protected:
    void reportFailure(Failure failure) {
        if (failureHandler_) failureHandler_(failure);
    }

private:
    std::function<void(Failure)> failureHandler_;
};

// How a camera device that failed (or cannot be opened) counts: refused when its device node is
// there but this user may not open it, otherwise unavailable (busy, gone, or not a device node).
QRScannerCamera::Failure cameraFailureOf(const QString& deviceId);

// Qt Multimedia's default camera. Desktop Linux has no permission service: access counts as
// granted unless the camera's device node refuses this user, and a missing or unusable camera is
// simply no session. Errors that the camera reports once running go to the failure handler.
std::unique_ptr<QRScannerCamera> makeSystemCamera();

// The QR scanner sheet's controller: it owns the camera session, decodes the frames that reach its
// video sink and reports the first readable code's text once through `found`. QrScannerView.qml
// creates one per presentation of the sheet, calls start() when it is loaded and stop() when it
// goes away. Used on the UI thread only.
class QRScannerController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(bool showsPreview READ showsPreview NOTIFY stateChanged)
    Q_PROPERTY(bool showsHint READ showsHint NOTIFY stateChanged)
    Q_PROPERTY(bool showsCancelButton READ showsCancelButton NOTIFY stateChanged)
    Q_PROPERTY(bool showsDeniedMessage READ showsDeniedMessage NOTIFY stateChanged)
    Q_PROPERTY(bool showsUnavailableMessage READ showsUnavailableMessage NOTIFY stateChanged)
    Q_PROPERTY(QString unavailableText READ unavailableText CONSTANT)
    Q_PROPERTY(QVideoSink* videoSink READ videoSink WRITE setVideoSink NOTIFY videoSinkChanged)
    Q_PROPERTY(QString hintText READ hintText CONSTANT)
    Q_PROPERTY(QString deniedText READ deniedText CONSTANT)
    Q_PROPERTY(QString cancelText READ cancelText CONSTANT)

public:
    enum State {
        Idle,                  // not started yet
        WaitingForPermission,  // the person is being asked for camera access
        Scanning,              // the session runs: camera image, hint and cancel button
        Denied,                // no access: message and cancel button
        CameraUnavailable,     // no camera or no session: its message and cancel button
        Found,                 // a code was reported; the session has stopped
    };
    Q_ENUM(State)

    using CameraFactory = std::function<std::unique_ptr<QRScannerCamera>()>;

    // With the camera of the current factory (the system camera unless replaced).
    explicit QRScannerController(QObject* parent = nullptr);
    QRScannerController(std::unique_ptr<QRScannerCamera> camera, QObject* parent = nullptr);
    ~QRScannerController() override;

    // Replaces the camera that new controllers get; an empty factory restores the system camera.
    static void setCameraFactory(CameraFactory factory);

    State state() const { return state_; }
    bool showsPreview() const { return state_ == Scanning || state_ == Found; }
    bool showsHint() const { return state_ == Scanning || state_ == Found; }
    bool showsCancelButton() const {
        return state_ == Scanning || state_ == Found || state_ == Denied || state_ == CameraUnavailable;
    }
    bool showsDeniedMessage() const { return state_ == Denied; }
    bool showsUnavailableMessage() const { return state_ == CameraUnavailable; }
    bool didFind() const { return didFind_; }
    bool isSessionRunning() const { return running_; }

    // The sink that frames arrive in and the preview shows (QML binds the VideoOutput's). The
    // session is built for the sink set when start() runs; without one the controller uses a sink
    // of its own.
    QVideoSink* videoSink() const;
    void setVideoSink(QVideoSink* sink);

    static QString hintText();
    static QString deniedText();
    static QString unavailableText();
    static QString cancelText();

    // Checks camera access and starts the session, asks for access first, or shows the denied
    // message. Runs once; later calls do nothing.
    Q_INVOKABLE void start();
    // Stops the session when the sheet goes away. Safe to call at any time, more than once.
    Q_INVOKABLE void stop();
    Q_INVOKABLE void cancelTapped();

    // One batch of codes found in one frame. Only the first code counts: when it cannot be read
    // or has no text the batch is ignored and scanning goes on.
    void metadataOutput(const std::vector<QRDetection>& batch);

signals:
    void stateChanged();
    void videoSinkChanged();
    // The scanned text, unchanged; emitted at most once in the controller's life.
    void found(const QString& text);
    // The cancel button was tapped. The controller does not close anything itself.
    void cancelled();

private:
    void setState(State state);
    void startSession();
    void showDenied();
    void stopSession();
    void cameraFailed(QRScannerCamera::Failure failure);
    void frameArrived(const QVideoFrame& frame);
    void decodeFinished(std::vector<QRDetection> batch);

    std::unique_ptr<QRScannerCamera> camera_;
    State state_ = Idle;
    bool started_ = false;
    bool running_ = false;
    bool didFind_ = false;
    // One frame is decoded at a time; frames that arrive meanwhile are dropped, so decoding never
    // falls behind the camera.
    bool decoding_ = false;
    QPointer<QVideoSink> sink_;
    std::unique_ptr<QVideoSink> ownSink_;
    QMetaObject::Connection frameConnection_;
};


}  // namespace kestro::ui::device
