// kestro-app: the device list window and the device screens it opens.

#include "ui/app/app_options.h"
#include "ui/app/kestro_app.h"

#include <QGuiApplication>
#include <QProcessEnvironment>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <optional>
#include <cstdlib>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

int quitSignalPipe[2] = {-1, -1};

void quitSignalArrived(int) {
    const char byte = 1;
    // Only a write is safe inside a signal handler; the event loop reads it and quits.
    [[maybe_unused]] auto written = ::write(quitSignalPipe[1], &byte, 1);
}

// SIGTERM (the desktop session ending, a service manager) and SIGINT quit as Ctrl+Q does: the
// device screen closes its connection and the network thread stops before the process ends.
void quitOnTerminationSignals(QCoreApplication& application) {
    if (::pipe2(quitSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(quitSignalPipe[0], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [] { QCoreApplication::quit(); });
    struct sigaction action {};
    action.sa_handler = quitSignalArrived;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// Qt cannot open a window without a display; saying so plainly beats Qt's abort.
bool hasDisplay() {
    auto has = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    return has("QT_QPA_PLATFORM") || has("DISPLAY") || has("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestro::ui::app;

    bool wantsHelp = false;
    bool wantsVersion = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        wantsHelp = wantsHelp || argument == "--help" || argument == "-h";
        wantsVersion = wantsVersion || argument == "--version" || argument == "-V";
    }
    if (wantsVersion && !wantsHelp) {
        std::fputs("kestro-app " KESTRO_VERSION "\n", stdout);
        return 0;
    }
    if (wantsHelp) {
        // Needs no window system, so it works without a display too (Qt then cannot know its name).
        std::fputs(appOptionsHelp().replace(QStringLiteral("<executable_name>"), QStringLiteral("kestro-app")).toUtf8().constData(),
                   stdout);
        return 0;
    }
    if (!hasDisplay()) {
        std::fprintf(stderr,
                     "kestro-app: no display (DISPLAY and WAYLAND_DISPLAY are not set); the window cannot open.\n"
                     "Use the kestro command instead, or QT_QPA_PLATFORM=offscreen with --screenshot FILE --quit-after SECONDS.\n");
        return 3;
    }

    QGuiApplication application(argc, argv);
    quitOnTerminationSignals(application);
    QGuiApplication::setApplicationName(QStringLiteral("kestro-app"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Kestro"));

    AppOptions options;
    try {
        options = parseAppOptions(QGuiApplication::arguments(), QProcessEnvironment::systemEnvironment());
    } catch (const AppOptionsError& error) {
        std::fprintf(stderr, "kestro-app: %s\n\n%s", error.what(), appOptionsHelp().toUtf8().constData());
        return 2;
    }
    if (options.showHelp) {
        std::fputs(appOptionsHelp().toUtf8().constData(), stdout);
        return 0;
    }

    std::optional<KestroApp::Parts> parts;
    try {
        parts = KestroApp::partsFor(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kestro-app: %s\n", error.what());
        return 1;
    }
    if (!options.scan.isConfigured()) {
        std::fprintf(stderr,
                     "kestro-app: no network to scan was chosen (--scan-prefix / KESTRO_SCAN_PREFIX or --scan-interface / "
                     "KESTRO_SCAN_INTERFACE); scans will find nothing. Boxes can still be added by address.\n");
    }

    prepareLookAndFeel();
    KestroApp kestro(std::move(*parts));
    // Declared after the app so that it goes first: its pages refer to the app's view models.
    QQmlApplicationEngine engine;
    if (!kestro.load(engine)) {
        std::fprintf(stderr, "kestro-app: the window could not be created\n");
        return 1;
    }

    if (options.quitAfter) {
        QTimer::singleShot(static_cast<int>(*options.quitAfter * 1000), &application, [&] {
            if (options.screenshotPath) {
                auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().front());
                if (!window || !window->grabWindow().save(*options.screenshotPath))
                    std::fprintf(stderr, "kestro-app: could not save %s\n", options.screenshotPath->toUtf8().constData());
            }
            QGuiApplication::quit();
        });
    }

    const int status = QGuiApplication::exec();
    kestro.shutdown();
    return status;
}
