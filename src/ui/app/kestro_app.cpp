#include "ui/app/kestro_app.h"

#include "adb/client_key.h"
#include "keys/key_manager.h"
#include "platform/app_dirs.h"
#include "ui/device/desktop_scene_phase.h"
#include "ui/device/device_detail_view.h"
#include "ui/device/picked_copies.h"
#include "ui/link/adb_device_link.h"
#include "ui/remote/icons.h"
#include "ui/remote/remote_control_view.h"
#include "ui/app/window_placement.h"

#include <QFileSystemWatcher>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QWindow>

#include <memory>

namespace kestro::ui::app {
KestroApp::Parts KestroApp::partsFor(AppOptions& options) {
    // An absent override leaves that folder to the environment.
    if (options.configDir || options.dataDir) platform::AppDirs::setOverride(options.configDir, options.dataDir);
    Parts parts{nullptr, adb::clientKeyFrom(keys::ADBKeyManager::shared()), platform::Settings::standard(), nullptr};
    applySavedScanNetwork(options.scan, parts.settings);
    parts.scanner = std::make_shared<LanDeviceScanning>(options.scan, parts.key);
    parts.network = std::make_shared<ScanNetwork>(options.scan, parts.settings);
    return parts;
}

KestroApp::KestroApp(Parts parts, QObject* parent)
    : QObject(parent),
      runtime_(std::make_unique<platform::Runtime>()),
      settings_(parts.settings),
      store_(std::make_unique<store::DeviceStore>(parts.settings)),
      scanner_(std::move(parts.scanner)),
      connections_(std::make_shared<link::OpenConnections>()) {
    // Copies that an earlier run picked but never installed (it was closed or crashed first).
    device::removeStalePickedCopies();
    device::DeviceScreenContext context;
    context.executor = runtime_->executor();
    context.links = link::adbDeviceLinks(runtime_->executor(), std::move(parts.key), connections_);
    context.store = store_.get();
    context.backgroundTasks = parts.backgroundTasks;
    deviceList_ = std::make_unique<DeviceListView>(*store_, scanner_, std::move(context), std::move(parts.network));
    watchSavedState(parts.settings.file().parent_path());
}

void KestroApp::watchSavedState(const std::filesystem::path& folder) {
    // The store's notices (a damaged file put aside, a save that failed on the device screen) go
    // to the list's alert; they may come from the network thread.
    QPointer<DeviceListView> list = deviceList_.get();
    platform::Settings::setNoticeHandler([list](const std::string& text) {
        QMetaObject::invokeMethod(
            list.data(), [list, message = QString::fromStdString(text)] {
                if (list) list->tellAboutStore(message);
            },
            Qt::QueuedConnection);
    });
    // What a command saves while the app runs shows up: the folder changes with every save (each
    // one renames a new file into it), and the app also looks again whenever it comes to the front.
    auto* watcher = new QFileSystemWatcher(this);
    watcher->addPath(QString::fromStdString(folder.string()));
    connect(watcher, &QFileSystemWatcher::directoryChanged, deviceList_.get(), [this] { deviceList_->reloadSaved(); });
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::applicationStateChanged, deviceList_.get(), [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) deviceList_->reloadSaved();
        });
    }
}

KestroApp::~KestroApp() {
    shutdown();
    platform::Settings::setNoticeHandler({});
    deviceList_.reset();
}

void KestroApp::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    if (auto* screen = deviceList_->deviceScreen()) screen->disappear();
    try {
        runtime_->runSync(connections_->closeAll());
    } catch (...) {
        // Stopping goes ahead whatever closing met.
    }
    runtime_->stop();
}

void registerQmlTypes() {
    remote::registerRemoteQmlTypes();
    device::registerDeviceQmlTypes();
    registerAppQmlTypes();
}

void prepareLookAndFeel() {
    // The Basic style draws the same on every desktop and takes the colours the pages give it.
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    remote::installApplicationFonts();
    installQtTranslations();
}

bool installQtTranslations() {
    static QTranslator* installed = nullptr;
    if (installed) return true;
    // Every text of the app is Simplified Chinese, whatever the desktop's language: Qt's are too.
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    auto translator = std::make_unique<QTranslator>(QCoreApplication::instance());
    if (!translator->load(chinese, QStringLiteral("qt"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    QCoreApplication::installTranslator(translator.get());
    installed = translator.release();
    return true;
}

void KestroApp::prepareEngine(QQmlApplicationEngine& engine) {
    static const bool registered = [] {
        registerQmlTypes();
        return true;
    }();
    (void)registered;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.rootContext()->setContextProperty(QStringLiteral("deviceList"), deviceList_.get());
    engine.rootContext()->setContextProperty(QStringLiteral("kestroVersion"), QStringLiteral(KESTRO_VERSION));
}

bool KestroApp::load(QQmlApplicationEngine& engine) {
    prepareEngine(engine);
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Kestro/App/Main.qml")));
    if (engine.rootObjects().isEmpty()) return false;
    auto* window = qobject_cast<QWindow*>(engine.rootObjects().front());
    if (!window) return false;
    // The window opens where it was last time, at the size it had.
    WindowPlacement::restoreAndKeep(*window, settings_);
    window->setVisible(true);
    // The window being minimized or hidden is what puts the application in the background.
    device::DesktopScenePhase::shared().watch(window);
    return true;
}

}  // namespace kestro::ui::app
