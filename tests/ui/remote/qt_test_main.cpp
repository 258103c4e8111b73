// The entry point of the UI test programs: a QGuiApplication on the offscreen platform with the
// software scene graph (no display and no GPU needed), and app folders in a temporary place so no
// test touches the person's own state.
#include "platform/app_dirs.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <gmock/gmock.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    QTemporaryDir state;
    if (!state.isValid()) return 2;
    kestro::platform::AppDirs::setOverride(state.filePath("config").toStdString(), state.filePath("data").toStdString());
    return RUN_ALL_TESTS();
}
