// The scanner from camera frame to opened link shares one set of generated QR images and one
// fixture, so its cases stay in one file.

#include "ui/device/qr_scanner.h"

#include "qr_images.h"
#include "ui/device/device_detail_view.h"
#include "ui/device/qr_frame_decoder.h"
#include "ui/remote/icons.h"
#include "ui/remote/remote_control_view.h"

#include <QCameraDevice>
#include <QMediaDevices>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kestro::ui::device {
namespace {

using testing::qrImage;
using testing::videoFrame;
using Authorization = QRScannerCamera::Authorization;

// What a fake camera was asked to do. It outlives the camera, so a test can still read it after
// the controller (and the camera with it) is gone.
struct CameraLog {
    // Counts setUpSession calls, including those that report no camera.
    int setUps = 0;
    int starts = 0;
    int stops = 0;
    // Holds the completion of the permission request until a test calls it, so the test decides
    // when, and on which thread, the answer arrives.
    std::function<void(bool)> pendingAnswer;
    // Makes the camera report a failure, as a running camera does when it is taken away.
    std::function<void(QRScannerCamera::Failure)> fail;
};

// Stands in for the platform camera: it answers with the fixed values it was built with and writes
// the requests it gets into the shared log. It produces no frames itself; tests push those into
// the controller's sink.
class FakeCamera final : public QRScannerCamera {
public:
    FakeCamera(Authorization authorization, bool hasCamera, std::shared_ptr<CameraLog> log)
        : authorization_(authorization), hasCamera_(hasCamera), log_(std::move(log)) {
        // The callback holds a plain pointer to this camera, so it may be called only while the
        // controller that owns the camera is alive, although the log itself lives longer.
        log_->fail = [this](Failure failure) { reportFailure(failure); };
    }
    Authorization authorizationStatus() override { return authorization_; }
    // Nothing is answered here. The controller therefore stays in its waiting state until the test
    // runs the stored function.
    void requestAccess(std::function<void(bool)> completion) override { log_->pendingAnswer = std::move(completion); }
    // The sink is ignored, and a false result plays the part of a machine without a usable camera.
    bool setUpSession(QVideoSink*) override {
        ++log_->setUps;
        return hasCamera_;
    }
    void startRunning() override { ++log_->starts; }
    void stopRunning() override { ++log_->stops; }

private:
    Authorization authorization_;
    bool hasCamera_;
    std::shared_ptr<CameraLog> log_;
};

// Waits for decodes in flight and delivers their results, so "nothing more was found" is a fact
// rather than a guess.
void drainDecoding() {
    // The order matters: first the workers must finish, then the event loop runs the results they
    // queued for this thread. Processing events first could miss a result that is posted a moment
    // later.
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(5000)) << "waited 5 s for frame decoding";
    QCoreApplication::processEvents();
}

// Builds a detection as the decoder would return it for a code it could read. An empty text is
// allowed and gives a readable code without content.
QRDetection readable(const char* text) { return {true, QString::fromUtf8(text)}; }

// ---- The frame decoder -------------------------------------------------------------------------

TEST(QRFrameDecoderTest, DecodesTheLumaOfEveryPixelFormatACameraHandsOver) {
    // The query part with its ? = and & characters has to survive the trip as well as the plain
    // letters.
    const QString text = QStringLiteral("https://example.com/send?from=tv&id=42");
    const QImage image = qrImage(text);
    for (auto format : {QVideoFrameFormat::Format_BGRA8888, QVideoFrameFormat::Format_XRGB8888,
                        QVideoFrameFormat::Format_RGBA8888, QVideoFrameFormat::Format_ABGR8888,
                        QVideoFrameFormat::Format_Y8, QVideoFrameFormat::Format_NV12, QVideoFrameFormat::Format_NV21,
                        QVideoFrameFormat::Format_YUV420P, QVideoFrameFormat::Format_YV12,
                        QVideoFrameFormat::Format_YUYV, QVideoFrameFormat::Format_UYVY,
                        QVideoFrameFormat::Format_P016}) {
        // Names the format in a failure message, since the checks below are shared by all twelve
        // formats.
        SCOPED_TRACE(QVideoFrameFormat::pixelFormatToString(format).toStdString());
        const QImage luma = luminanceOf(videoFrame(image, format));
        ASSERT_FALSE(luma.isNull());
        // The luma image must have one pixel per frame pixel, also for formats whose chroma planes
        // are smaller or whose rows carry padding.
        EXPECT_EQ(luma.size(), image.size());
        const auto found = decodeQRCodes(luma);
        // This has to be fatal, because the next lines index the first element.
        ASSERT_EQ(found.size(), 1u);
        EXPECT_TRUE(found[0].readable);
        EXPECT_EQ(found[0].text, text);
    }
}

// A front camera hands over its image mirrored and says so; the code must be read the right way
// round. Rows stored bottom first are turned over the same way.
TEST(QRFrameDecoderTest, TurnsMirroredAndUpsideDownFramesRoundBeforeDecoding) {
    const QString text = QStringLiteral("https://example.com/mirror");
    const QImage image = qrImage(text);
    {
        // The pixels are flipped left to right and the frame is then marked as mirrored. The
        // decoder side must combine both facts; the two flips cancel and give the original
        // picture.
        QVideoFrame mirrored = videoFrame(image.mirrored(true, false), QVideoFrameFormat::Format_NV12);
        mirrored.setMirrored(true);
        const auto found = decodeQRCodes(luminanceOf(mirrored));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].text, text);
    }
    {
        // The scan line direction belongs to the format and has to be set before the frame is
        // created from it. The videoFrame helper takes just a pixel format, so this frame is
        // filled by hand.
        QVideoFrameFormat format(image.size(), QVideoFrameFormat::Format_Y8);
        format.setScanLineDirection(QVideoFrameFormat::BottomToTop);
        // The picture is turned upside down first, so the stored row 0 holds row 479 of the
        // original, as bottom-to-top storage demands.
        const QVideoFrame plain = videoFrame(image.mirrored(false, true), QVideoFrameFormat::Format_Y8);
        QVideoFrame bottomUp(format);
        ASSERT_TRUE(bottomUp.map(QVideoFrame::WriteOnly));
        // Mapping needs a non-const frame, hence this second handle to the constant one.
        QVideoFrame source(plain);
        ASSERT_TRUE(source.map(QVideoFrame::ReadOnly));
        // The two frames may pad their rows differently, so each address uses its own frame's
        // bytesPerLine. Y8 has one byte per pixel, which makes the image width the number of bytes
        // to copy.
        for (int y = 0; y < image.height(); ++y)
            std::memcpy(bottomUp.bits(0) + y * bottomUp.bytesPerLine(0), source.bits(0) + y * source.bytesPerLine(0),
                        size_t(image.width()));
        source.unmap();
        // Write access has to end before luminanceOf reads the frame.
        bottomUp.unmap();
        const auto found = decodeQRCodes(luminanceOf(bottomUp));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].text, text);
    }
}

TEST(QRFrameDecoderTest, ReturnsTheTextUnchanged) {
    // The texts cover what a well-meaning clean-up would damage: surrounding blanks, a trailing
    // line break, capitals in scheme and host, non-Latin characters, a scheme other than http, and
    // a single letter.
    for (const QString& text : {QStringLiteral("  HTTPS://Example.COM/a b  \n"), QStringLiteral("传文字：你好，电视"),
                                QStringLiteral("ftp://example.com/file"), QStringLiteral("x")}) {
        const auto found = decodeQRCodes(luminanceOf(videoFrame(qrImage(text), QVideoFrameFormat::Format_NV12)));
        ASSERT_EQ(found.size(), 1u) << text.toStdString();
        EXPECT_EQ(found[0].text, text);
    }
}

TEST(QRFrameDecoderTest, FindsNothingInAFrameWithoutACode) {
    QImage plain(640, 480, QImage::Format_ARGB32);
    plain.fill(Qt::white);
    EXPECT_TRUE(decodeQRCodes(luminanceOf(videoFrame(plain, QVideoFrameFormat::Format_NV12))).empty());
    // An invalid frame gives a null image rather than a blank one, so callers can tell "no
    // picture" from "picture without a code".
    EXPECT_TRUE(luminanceOf(QVideoFrame()).isNull());
}

// ---- The controller ----------------------------------------------------------------------------

class QRScannerControllerTest : public ::testing::Test {
protected:
    // The camera receives the log that log_ points to at this moment. A test that wants fresh
    // counts must replace log_ before calling this.
    std::unique_ptr<QRScannerController> makeController(Authorization authorization = Authorization::authorized,
                                                         bool hasCamera = true) {
        return std::make_unique<QRScannerController>(std::make_unique<FakeCamera>(authorization, hasCamera, log_));
    }
    // Shared with the camera, so the counts can still be read after the controller has been
    // destroyed.
    std::shared_ptr<CameraLog> log_ = std::make_shared<CameraLog>();
};

TEST_F(QRScannerControllerTest, PermissionStatesLeadToTheirScreens) {
    // One row gives the permission and hardware found at start and what the controller must show
    // for them. The hint column also serves for the preview, and starts also tells whether the
    // session must be running.
    struct Case {
        const char* name;
        Authorization authorization;
        bool hasCamera;
        QRScannerController::State state;
        bool hint, cancel, denied;
        int starts;
    };
    // Restricted access leads to the same screen as denied access. A missing camera has its own
    // state, and in that case the session is set up but not started.
    const Case cases[] = {
        {"authorized", Authorization::authorized, true, QRScannerController::Scanning, true, true, false, 1},
        {"no camera", Authorization::authorized, false, QRScannerController::CameraUnavailable, false, true, false, 0},
        {"denied", Authorization::denied, true, QRScannerController::Denied, false, true, true, 0},
        {"restricted", Authorization::restricted, true, QRScannerController::Denied, false, true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new log for each row, so that starts counts from zero.
        log_ = std::make_shared<CameraLog>();
        auto controller = makeController(c.authorization, c.hasCamera);
        controller->start();
        EXPECT_EQ(controller->state(), c.state);
        EXPECT_EQ(controller->showsHint(), c.hint);
        EXPECT_EQ(controller->showsPreview(), c.hint);
        EXPECT_EQ(controller->showsCancelButton(), c.cancel);
        EXPECT_EQ(controller->showsDeniedMessage(), c.denied);
        EXPECT_EQ(controller->showsUnavailableMessage(), c.state == QRScannerController::CameraUnavailable);
        EXPECT_EQ(log_->starts, c.starts);
        EXPECT_EQ(controller->isSessionRunning(), c.starts == 1);
    }
}

// A camera that fails once running (busy, unplugged, access taken away) leads to the screen that
// the same trouble shows at start, and the session stops.
TEST_F(QRScannerControllerTest, ACameraFailingAfterItStartedShowsWhatAFailureAtStartShows) {
    struct Case {
        const char* name;
        QRScannerCamera::Failure failure;
        QRScannerController::State state;
        bool cancel, denied;
    } cases[] = {
        {"busy or gone", QRScannerCamera::Failure::unavailable, QRScannerController::CameraUnavailable, true, false},
        {"access refused", QRScannerCamera::Failure::denied, QRScannerController::Denied, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_ = std::make_shared<CameraLog>();
        auto controller = makeController();
        controller->start();
        ASSERT_EQ(controller->state(), QRScannerController::Scanning);
        // The state is checked straight after this call without running the event loop, so the
        // controller has to handle a failure within the call itself.
        log_->fail(c.failure);
        EXPECT_EQ(controller->state(), c.state);
        EXPECT_FALSE(controller->showsPreview());
        EXPECT_FALSE(controller->showsHint());
        EXPECT_EQ(controller->showsCancelButton(), c.cancel);
        EXPECT_EQ(controller->showsDeniedMessage(), c.denied);
        EXPECT_FALSE(controller->isSessionRunning());
        // The session must be stopped exactly once, even though it was the camera that gave up.
        EXPECT_EQ(log_->stops, 1);
    }

    // Once a code was found, a late failure changes nothing.
    log_ = std::make_shared<CameraLog>();
    // The code is handed in directly through metadataOutput, which skips frames and decoding and
    // reaches the Found state at once.
    auto controller = makeController();
    controller->start();
    controller->metadataOutput({readable("https://example.com")});
    ASSERT_EQ(controller->state(), QRScannerController::Found);
    // The camera object still exists after the session has stopped, so its failure callback can
    // still be used here. Without the Found state taking precedence, the user would see the denied
    // screen after a successful scan.
    log_->fail(QRScannerCamera::Failure::denied);
    EXPECT_EQ(controller->state(), QRScannerController::Found);
}

// None of these is a refusal: the first path does not exist, the second can be opened, and the
// third is an identifier rather than a path.
TEST(CameraFailureTest, OnlyAnUnopenableDeviceNodeCountsAsRefused) {
    EXPECT_EQ(cameraFailureOf(QStringLiteral("/dev/no-such-camera")), QRScannerCamera::Failure::unavailable);
    EXPECT_EQ(cameraFailureOf(QStringLiteral("/dev/null")), QRScannerCamera::Failure::unavailable);
    EXPECT_EQ(cameraFailureOf(QStringLiteral("usb-camera-3")), QRScannerCamera::Failure::unavailable);
}

// The answer to the permission prompt comes on another thread; it is applied on the UI thread.
TEST_F(QRScannerControllerTest, AnswerToThePromptStartsTheCameraOrShowsDenied) {
    for (bool granted : {true, false}) {
        SCOPED_TRACE(granted ? "granted" : "refused");
        log_ = std::make_shared<CameraLog>();
        auto controller = makeController(Authorization::notDetermined);
        controller->start();
        // While the system prompt is open the controller waits and offers no cancel button of its
        // own.
        EXPECT_EQ(controller->state(), QRScannerController::WaitingForPermission);
        EXPECT_FALSE(controller->showsCancelButton());
        // Calling an empty std::function throws, so the test ends here if no request was made.
        ASSERT_TRUE(log_->pendingAnswer);
        // Joining makes sure the answer was given in full on the other thread. The state may
        // change later, when this thread's event loop runs.
        std::thread([answer = log_->pendingAnswer, granted] { answer(granted); }).join();
        const auto expected = granted ? QRScannerController::Scanning : QRScannerController::Denied;
        // qWaitFor keeps processing events while it waits, which lets the answer queued from the
        // other thread arrive.
        EXPECT_TRUE(QTest::qWaitFor([&] { return controller->state() == expected; }, 5000))
            << "waited 5 s for the answer to reach the controller";
        // A refusal must not start the session even briefly.
        EXPECT_EQ(log_->starts, granted ? 1 : 0);
    }
}

TEST_F(QRScannerControllerTest, AnswerAfterTheSheetClosedFindsNoController) {
    auto controller = makeController(Authorization::notDetermined);
    controller->start();
    auto answer = log_->pendingAnswer;
    ASSERT_TRUE(answer);
    // Destroys the controller while the request is still open, as happens when the sheet closes
    // under the prompt.
    controller.reset();
    // The completion must cope with its controller being gone, even when access is granted from
    // another thread.
    std::thread([answer] { answer(true); }).join();
    // Gives a wrongly queued call the chance to run before the counts are read.
    QCoreApplication::processEvents();
    // Checking the set-up count as well as the starts shows that the late answer did not even
    // begin to prepare a session.
    EXPECT_EQ(log_->setUps, 0);
    EXPECT_EQ(log_->starts, 0);
}

TEST_F(QRScannerControllerTest, OnlyTheFirstReadableCodeIsReportedOnce) {
    struct Case {
        const char* name;
        // Each inner vector is the content of one metadataOutput call, and the outer one gives
        // their order.
        std::vector<std::vector<QRDetection>> batches;
        const char* reported;  // nullptr: nothing
    };
    // Within a batch the first entry alone decides. If it is unreadable or empty, a good second
    // code is not used in its place, but a later batch still gets its chance. After one report,
    // further codes are ignored.
    const Case cases[] = {
        {"empty batch", {{}}, nullptr},
        {"first code unreadable, second readable", {{{false, {}}, readable("https://b.example")}}, nullptr},
        {"first code without text", {{readable(""), readable("https://b.example")}}, nullptr},
        {"ignored batches, then a code", {{}, {{false, {}}}, {readable("https://a.example")}}, "https://a.example"},
        {"two codes in a row", {{readable("https://a.example")}, {readable("https://b.example")}}, "https://a.example"},
        {"two codes in one batch", {{readable("first"), readable("second")}}, "first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_ = std::make_shared<CameraLog>();
        auto controller = makeController();
        // The spy is attached before the start, so no early signal can slip past it.
        QSignalSpy found(controller.get(), &QRScannerController::found);
        controller->start();
        for (const auto& batch : c.batches) controller->metadataOutput(batch);
        // Without a report the session must go on, otherwise one bad batch would end the scan.
        if (!c.reported) {
            EXPECT_EQ(found.count(), 0);
            EXPECT_TRUE(controller->isSessionRunning()) << "scanning goes on";
            EXPECT_FALSE(controller->didFind());
            continue;
        }
        ASSERT_EQ(found.count(), 1);
        EXPECT_EQ(found[0][0].toString(), QString::fromUtf8(c.reported));
        EXPECT_EQ(log_->stops, 1) << "the session stops on the first code";
        EXPECT_EQ(controller->state(), QRScannerController::Found);
    }
}

// End to end without a camera: frames with printed codes go through the same sink, luma copy and
// decoder that camera frames take.
TEST_F(QRScannerControllerTest, FramesThroughTheSinkDeliverOnlyTheFirstCode) {
    auto controller = makeController();
    QSignalSpy found(controller.get(), &QRScannerController::found);
    controller->start();
    QVideoSink* sink = controller->videoSink();
    ASSERT_TRUE(sink);

    // A white frame travels the whole way and must leave the session running. Draining afterwards
    // makes the zero count meaningful.
    QImage blank(640, 480, QImage::Format_ARGB32);
    blank.fill(Qt::white);
    sink->setVideoFrame(videoFrame(blank, QVideoFrameFormat::Format_NV12));
    drainDecoding();
    EXPECT_EQ(found.count(), 0);
    EXPECT_TRUE(controller->isSessionRunning());

    // Two frames arrive back to back with no event loop run between them, so the second comes
    // while the first may still be decoding. Whatever becomes of it, its text must not be
    // reported.
    sink->setVideoFrame(videoFrame(qrImage(QStringLiteral("https://first.example/")), QVideoFrameFormat::Format_NV12));
    sink->setVideoFrame(videoFrame(qrImage(QStringLiteral("https://second.example/")), QVideoFrameFormat::Format_NV12));
    // The signal may already have been delivered, and wait() reacts just to new emissions, so the
    // count is looked at first.
    ASSERT_TRUE(found.count() == 1 || found.wait(5000)) << "waited 5 s for the first code";
    // This frame comes after the session has ended and in another pixel format; it must be ignored
    // too.
    sink->setVideoFrame(videoFrame(qrImage(QStringLiteral("https://third.example/")), QVideoFrameFormat::Format_YUYV));
    drainDecoding();
    ASSERT_EQ(found.count(), 1);
    EXPECT_EQ(found[0][0].toString(), QStringLiteral("https://first.example/"));
    EXPECT_EQ(log_->stops, 1);
    EXPECT_FALSE(controller->isSessionRunning());
}

TEST_F(QRScannerControllerTest, CancelOnlyReportsAndStopEndsTheSession) {
    auto controller = makeController();
    QSignalSpy cancelled(controller.get(), &QRScannerController::cancelled);
    QSignalSpy found(controller.get(), &QRScannerController::found);
    controller->start();
    // Cancelling emits the signal and leaves the session alone; ending it is up to whoever
    // receives the signal.
    controller->cancelTapped();
    EXPECT_EQ(cancelled.count(), 1);
    EXPECT_EQ(found.count(), 0);
    EXPECT_TRUE(controller->isSessionRunning()) << "the device screen closes the sheet, not the controller";
    controller->stop();
    // The second call must do nothing, since the sheet may be hidden and then destroyed, and both
    // can lead to a stop.
    controller->stop();
    EXPECT_EQ(log_->stops, 1);
    // Destroying a controller that is already stopped must not stop the camera a second time.
    controller.reset();
    EXPECT_EQ(log_->stops, 1);
}

TEST_F(QRScannerControllerTest, NothingIsReportedAfterTheSheetWentAway) {
    auto controller = makeController();
    QSignalSpy found(controller.get(), &QRScannerController::found);
    controller->start();
    QVideoSink* sink = controller->videoSink();
    sink->setVideoFrame(videoFrame(qrImage(QStringLiteral("https://late.example/")), QVideoFrameFormat::Format_NV12));
    controller->stop();  // while that frame is being decoded
    // Offers one more frame after the stop, so both cases are covered: a result that was on its
    // way and a frame that came too late.
    sink->setVideoFrame(videoFrame(qrImage(QStringLiteral("https://later.example/")), QVideoFrameFormat::Format_NV12));
    // Lets the first frame's decode finish and deliver, so the zero count below shows that the
    // result was dropped.
    drainDecoding();
    EXPECT_EQ(found.count(), 0);
    EXPECT_EQ(log_->stops, 1);
}

// ---- The sheet in QML --------------------------------------------------------------------------

class QRScannerSheetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // QML types and fonts are registered for the whole process, so this must not run again
        // when the suite is repeated in one run.
        static std::once_flag once;
        std::call_once(once, [] {
            remote::registerRemoteQmlTypes();
            registerDeviceQmlTypes();
            remote::installApplicationFonts();
        });
    }
    // The factory is static and would leak into the next test. An empty one brings back the
    // machine's own camera, which the last test depends on.
    void TearDown() override { QRScannerController::setCameraFactory({}); }

    // Must be called before showSheet, because the sheet gets its controller, and with it the
    // camera, while loading. The log is captured by value, so the camera shares ownership of it.
    void useFakeCamera(Authorization authorization, bool hasCamera = true) {
        QRScannerController::setCameraFactory(
            [=, log = log_] { return std::make_unique<FakeCamera>(authorization, hasCamera, log); });
    }

    // Loads the sheet from the resources in a window of fixed size, 390 by 700, and returns once
    // the window is exposed. The root item follows the window size, which the position checks rely
    // on. Checks are non-fatal here because a function that returns a value cannot use ASSERT
    // macros.
    std::unique_ptr<QQuickView> showSheet() {
        auto view = std::make_unique<QQuickView>();
        view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Kestro/Device/QrScannerView.qml")));
        EXPECT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
        view->resize(390, 700);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        return view;
    }

    static QRScannerController* controllerOf(QQuickView& view) {
        return view.rootObject()->property("controller").value<QRScannerController*>();
    }
    // Looks the item up by its objectName. The answer is false both for a hidden item and for one
    // that does not exist; isVisible also takes hidden parents into account.
    static bool shows(QQuickView& view, const char* name) {
        auto* item = view.rootObject()->findChild<QQuickItem*>(QString::fromUtf8(name));
        return item && item->isVisible();
    }
    // The directory macro has to be a string literal, as it is joined with the slash at compile
    // time. Saving fails if that directory does not exist.
    static void saveScreenshot(QQuickView& view, const char* name) {
        const QString file = QStringLiteral(KESTRO_SCREENSHOT_DIR "/") + QString::fromUtf8(name);
        EXPECT_TRUE(view.grabWindow().save(file)) << file.toStdString();
    }

    std::shared_ptr<CameraLog> log_ = std::make_shared<CameraLog>();
};

TEST_F(QRScannerSheetTest, ScanningShowsHintAndCancelAndReportsTheCodeOnce) {
    useFakeCamera(Authorization::authorized);
    auto view = showSheet();
    auto* controller = controllerOf(*view);
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->state(), QRScannerController::Scanning);
    EXPECT_TRUE(shows(*view, "hint"));
    EXPECT_TRUE(shows(*view, "cancelButton"));
    EXPECT_FALSE(shows(*view, "deniedMessage"));
    auto* hint = view->rootObject()->findChild<QQuickItem*>(QStringLiteral("hint"));
    EXPECT_EQ(hint->property("text").toString(), QStringLiteral("把电视上的二维码对准屏幕"));
    // Maps the lower edge of the hint into the scene: it must lie 40 above the bottom, at 700 - 40
    // = 660.
    EXPECT_EQ(hint->mapToScene(QPointF(0, hint->height())).y(), view->height() - 40);
    auto* cancel = view->rootObject()->findChild<QQuickItem*>(QStringLiteral("cancelButton"));
    // The whole frame is mapped to the scene, so the checks hold however deeply the button is
    // nested. Its right edge is expected at 390 - 20 = 370.
    const QRectF cancelFrame = cancel->mapRectToScene(QRectF(0, 0, cancel->width(), cancel->height()));
    EXPECT_EQ(cancelFrame.top(), 12);
    EXPECT_EQ(cancelFrame.right(), view->width() - 20);

    // The preview shows what the camera delivers; the frame also goes to the decoder.
    QSignalSpy found(view->rootObject(), SIGNAL(found(QString)));
    QVideoSink* sink = controller->videoSink();
    ASSERT_TRUE(sink);
    // The frame has the size of the view. The 24-byte text fits a 25-module code, so at 8 pixels a
    // module it takes (25 + 8) * 8 = 264 pixels and fits the width of 390.
    sink->setVideoFrame(videoFrame(qrImage(QStringLiteral("https://tv.example/paste"), QSize(390, 700), 8),
                                   QVideoFrameFormat::Format_BGRA8888));
    ASSERT_TRUE(found.wait(5000)) << "waited 5 s for the sheet to report the code";
    // The report says nothing about painting, so the window gets a short time to draw the frame
    // before it is captured.
    QTest::qWait(50);
    saveScreenshot(*view, "qr_scanner_scanning.png");
    // A different code after the report must not reach the sheet's signal.
    sink->setVideoFrame(videoFrame(qrImage(QStringLiteral("https://tv.example/other")), QVideoFrameFormat::Format_NV12));
    drainDecoding();
    ASSERT_EQ(found.count(), 1);
    EXPECT_EQ(found[0][0].toString(), QStringLiteral("https://tv.example/paste"));
    EXPECT_EQ(log_->stops, 1);
}

TEST_F(QRScannerSheetTest, CancelButtonReportsAndClosingTheSheetStopsTheSession) {
    useFakeCamera(Authorization::authorized);
    auto view = showSheet();
    // The signal is declared in QML and has no C++ member to point to, hence the string-based
    // SIGNAL form.
    QSignalSpy cancelled(view->rootObject(), SIGNAL(cancel()));
    auto* cancel = view->rootObject()->findChild<QQuickItem*>(QStringLiteral("cancelButton"));
    ASSERT_TRUE(cancel);
    // Clicks the middle of the button in window coordinates, so the event passes through normal
    // QML input handling instead of calling the controller.
    QTest::mouseClick(view.get(), Qt::LeftButton, {},
                      cancel->mapToScene(QPointF(cancel->width() / 2, cancel->height() / 2)).toPoint());
    EXPECT_EQ(cancelled.count(), 1);
    EXPECT_EQ(log_->stops, 0) << "the sheet stays until the device screen closes it";
    // Destroying the view takes the sheet down with it. The log is held by the fixture and can
    // still be read.
    view.reset();
    EXPECT_EQ(log_->stops, 1);
}

TEST_F(QRScannerSheetTest, HidingTheSheetStopsTheSession) {
    useFakeCamera(Authorization::authorized);
    auto view = showSheet();
    // Hiding the root item is enough; the view stays alive, and the stop must have happened by the
    // time this call returns.
    view->rootObject()->setVisible(false);
    EXPECT_EQ(log_->stops, 1);
}

TEST_F(QRScannerSheetTest, DeniedShowsTheMessageAndCancel) {
    // The fake still claims to have a camera, so the permission alone leads to this screen.
    useFakeCamera(Authorization::denied);
    auto view = showSheet();
    EXPECT_TRUE(shows(*view, "deniedMessage"));
    EXPECT_TRUE(shows(*view, "cancelButton"));
    EXPECT_FALSE(shows(*view, "hint"));
    auto* message = view->rootObject()->findChild<QQuickItem*>(QStringLiteral("deniedMessage"));
    EXPECT_EQ(message->property("text").toString(), QStringLiteral("没有相机权限\n请在设置 → Kestro 里打开相机"));
    saveScreenshot(*view, "qr_scanner_denied.png");
}

// This machine's own camera, whatever it has: with no camera the sheet says so and offers 取消.
TEST_F(QRScannerSheetTest, WithoutACameraTheSheetSaysSoAndOffersCancel) {
    // The outcome depends on the hardware, so the test applies just to machines without any video
    // input.
    if (!QMediaDevices::videoInputs().isEmpty()) GTEST_SKIP() << "this machine has a camera";
    // No fake is installed here, so the controller uses its default camera.
    auto view = showSheet();
    EXPECT_EQ(controllerOf(*view)->state(), QRScannerController::CameraUnavailable);
    EXPECT_FALSE(shows(*view, "hint"));
    EXPECT_TRUE(shows(*view, "cancelButton"));
    EXPECT_FALSE(shows(*view, "deniedMessage"));
    EXPECT_TRUE(shows(*view, "unavailableMessage"));
    auto* message = view->rootObject()->findChild<QQuickItem*>(QStringLiteral("unavailableMessage"));
    // Compared with the controller's own text instead of a literal, so a new wording needs no
    // change here.
    EXPECT_EQ(message->property("text").toString(), QRScannerController::unavailableText());
    saveScreenshot(*view, "qr_scanner_no_camera.png");
}

}  // namespace
}  // namespace kestro::ui::device
