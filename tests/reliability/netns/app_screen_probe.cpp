// The app's device screen, without a window, run by the bad-network suite inside the client
// namespace: it opens the screen for one box, starts installing a package once connected, and
// prints one JSON line whenever what the screen shows changes, until it is killed.
//
//     app_screen_probe HOST APK SCRATCH_FOLDER

#include "ui/device/device_detail_view.h"
#include "platform/runtime.h"
#include "platform/settings.h"
#include "store/device_store.h"

#include <QGuiApplication>
#include <QTimer>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

using kestro::ui::device::DeviceDetailView;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: app_screen_probe HOST APK SCRATCH_FOLDER\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const std::string host = argv[1];
    const std::string apk = argv[2];
    const std::filesystem::path scratch = argv[3];

    kestro::platform::Runtime runtime;
    kestro::store::DeviceStore store(kestro::platform::Settings(scratch / "probe-defaults.json"));
    kestro::ui::device::DeviceScreenContext context;
    context.executor = runtime.executor();
    context.store = &store;
    DeviceDetailView view(kestro::store::TVDevice{host, "网络盒子", std::nullopt}, context);

    const auto started = std::chrono::steady_clock::now();
    bool installStarted = false;
    auto report = [&] {
        if (view.isConnected() && !installStarted) {
            installStarted = true;
            view.installAPK(QString::fromStdString(apk));
        }
        nlohmann::json line = {
            {"t", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()},
            {"connected", view.isConnected()},
            {"status", view.statusText().toStdString()},
            {"error", view.errorMessageText().toStdString()},
            {"attempts", view.reconnectAttempts()},
            {"installing", view.isInstalling()},
            {"result", view.installResult().toStdString()},
        };
        std::printf("%s\n", line.dump().c_str());
        std::fflush(stdout);
    };
    for (auto signal : {&DeviceDetailView::isConnectedChanged, &DeviceDetailView::statusTextChanged,
                        &DeviceDetailView::errorMessageChanged, &DeviceDetailView::reconnectAttemptsChanged,
                        &DeviceDetailView::installResultChanged}) {
        QObject::connect(&view, signal, &app, report, Qt::QueuedConnection);
    }
    QTimer::singleShot(0, &view, [&] { view.appear(); });
    int status = app.exec();
    view.disappear();
    runtime.stop();
    return status;
}
