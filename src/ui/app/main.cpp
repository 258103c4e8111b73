// kestro-app: the device list window and the device screens it opens.

#include "ui/app/app_options.h"
#include "ui/app/kestro_app.h"
#include "ui/app/single_instance.h"

#include "platform/app_dirs.h"
#include "platform/settings.h"

#include <QGuiApplication>
#include <QProcessEnvironment>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QStringList>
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

    // A second start over the same settings brings the running window forward and ends, before it
    // touches the key or the saved devices.
    std::optional<SingleInstance> instance;
    try {
        instance.emplace(SingleInstance::defaultRuntimeFolder(),
                         options.configDir ? *options.configDir : kestro::platform::AppDirs::configDir());
    } catch (const std::exception&) {
        // No settings folder at all: the parts below say so.
    }
    if (instance && !instance->claim()) {
        if (!instance->error().isEmpty()) {
            // Without the lock nothing tells whether another one runs; this one still may.
            std::fprintf(stderr, "kestro-app：不能确认是否已有一个在运行：%s\n", instance->error().toUtf8().constData());
            instance.reset();
        } else if (instance->askRunningToRaise()) {
            std::fprintf(stderr, "kestro-app：已经在运行，已切换到它的窗口\n");
            return 0;
        } else {
            std::fprintf(stderr, "kestro-app：已经有一个在运行，但联系不上它\n");
            return 1;
        }
    }

    // What the settings say while the parts are read (a damaged file put aside) is shown in the
    // window once it is open.
    QStringList earlyNotices;
    kestro::platform::Settings::setNoticeHandler([&earlyNotices](const std::string& text) {
        std::fprintf(stderr, "kestro-app：%s\n", text.c_str());
        earlyNotices << QString::fromStdString(text);
    });
    std::optional<KestroApp::Parts> parts;
    try {
        parts = KestroApp::partsFor(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kestro-app: %s\n", error.what());
        return 1;
    }
    if (parts->network && !parts->network->target()) {
        std::fprintf(stderr,
                     "kestro-app: no wireless network, and no network was chosen (--scan-prefix / KESTRO_SCAN_PREFIX or "
                     "--scan-interface / KESTRO_SCAN_INTERFACE); the list asks which network to scan.\n");
    }

    prepareLookAndFeel();
    // Its store reads the saved devices, which may be refused (a file that is not ours to read).
    std::optional<KestroApp> app;
    try {
        app.emplace(std::move(*parts));
    } catch (const std::exception& error) {
        kestro::platform::Settings::setNoticeHandler({});
        std::fprintf(stderr, "kestro-app: %s\n", error.what());
        return 1;
    }
    KestroApp& kestro = *app;
    for (const auto& notice : earlyNotices) kestro.deviceList().tellAboutStore(notice);
    // Declared after the app so that it goes first: its pages refer to the app's view models.
    QQmlApplicationEngine engine;
    if (!kestro.load(engine)) {
        std::fprintf(stderr, "kestro-app: the window could not be created\n");
        return 1;
    }
    if (instance) {
        QObject::connect(&*instance, &SingleInstance::raiseRequested, &application, [&engine] {
            if (auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().front())) {
                window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
                window->show();
                window->raise();
                window->requestActivate();
            }
        });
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
