#pragma once

#include "adb/client_key.h"

#include "platform/runtime.h"
#include "platform/settings.h"
#include "store/device_store.h"
#include "ui/app/app_options.h"
#include "ui/app/device_list_view.h"
#include "ui/app/device_scanning.h"
#include "ui/app/scan_network.h"
#include "ui/link/adb_device_link.h"

#include <QObject>

#include <filesystem>
#include <memory>

class QQmlApplicationEngine;

namespace kestro::ui::app {

// The application: the network thread, the one device store, the device list, and the window.
//
// Destruction order matters: the device list (and the device screen it holds) goes first, then
// the store it observes, and the network thread last; shutdown() stops that thread before any of
// them is destroyed, so no completion of network work runs against a half-destroyed app.
class KestroApp : public QObject {
    Q_OBJECT

public:
    // What the application is built from; tests put in their own scanner, key and settings file.
    struct Parts {
        std::shared_ptr<DeviceScanning> scanner;
        std::shared_ptr<adb::ClientKey> key;
        platform::Settings settings;
        device::BackgroundTasks* backgroundTasks = nullptr;
        // Which network the list scans; without it, the scanner's own network.
        std::shared_ptr<ScanNetwork> network = nullptr;
    };

    // The parts of a normal run: the folders and scan network of `options` (a network saved in the
    // settings when the options chose none, else the wireless interface's, else the list asks),
    // the LAN scanner and the application's own key.
    static Parts partsFor(AppOptions& options);

    explicit KestroApp(Parts parts, QObject* parent = nullptr);
    ~KestroApp() override;

    platform::Runtime& runtime() { return *runtime_; }
    store::DeviceStore& store() { return *store_; }
    DeviceListView& deviceList() { return *deviceList_; }

    // Prepares the engine (fonts, style, QML types, import path, the `deviceList` context
    // property) and opens the window. False when the window could not be created.
    bool load(QQmlApplicationEngine& engine);

    // Readies an engine the way load() does, without opening the window (tests load single pages).
    void prepareEngine(QQmlApplicationEngine& engine);

    // Closes the open device screen and every connection the app made, waits until their tasks have
    // ended, and stops the network thread. Safe to call twice; the destructor calls it too.
    void shutdown();

private:
    void watchSavedState(const std::filesystem::path& folder);

    std::unique_ptr<platform::Runtime> runtime_;
    platform::Settings settings_;  // where the window's place is kept
    std::unique_ptr<store::DeviceStore> store_;
    std::shared_ptr<DeviceScanning> scanner_;
    std::shared_ptr<link::OpenConnections> connections_;
    std::unique_ptr<DeviceListView> deviceList_;
    bool stopped_ = false;
};

// Registers every QML type of the application (remote panel, device screen, device list).
void registerQmlTypes();

// The style, fonts, icon font and Qt's own Chinese texts the windows are drawn with. Call once,
// before QML is loaded.
void prepareLookAndFeel();

// Qt's translations into Simplified Chinese (from the system's Qt translations, Debian's
// qt6-translations-l10n), so that what Qt itself puts on screen speaks the app's language. False
// when they are not installed; the texts then stay English. Installing twice does nothing more.
bool installQtTranslations();

}  // namespace kestro::ui::app
