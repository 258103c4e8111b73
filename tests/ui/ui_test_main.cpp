// The one main of the UI tests: GoogleTest inside a Qt GUI application on the offscreen platform
// with the software scene graph (no display and no GPU needed), the application's folders in a
// temporary place so that no test touches the person's own state, and the folder for screenshots.
#include "platform/app_dirs.h"

#include <QDir>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt warns about a missing runtime folder on machines without a login session; some tests
    // count warnings, so they get one of their own.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        const QByteArray dir = QDir::tempPath().toUtf8() + "/kestro-ui-tests-" + QByteArray::number(::getuid());
        ::mkdir(dir.constData(), 0700);
        ::chmod(dir.constData(), 0700);
        qputenv("XDG_RUNTIME_DIR", dir);
    }
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication application(argc, argv);
    QDir().mkpath(QStringLiteral(KESTRO_SCREENSHOT_DIR));
    QTemporaryDir state;
    if (!state.isValid()) return 2;
    kestro::platform::AppDirs::setOverride(state.filePath("config").toStdString(), state.filePath("data").toStdString());
    return RUN_ALL_TESTS();
}
