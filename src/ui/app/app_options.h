#pragma once

#include "platform/settings.h"
#include "ui/app/device_scanning.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace kestro::ui::app {

// How kestro-app was started. Each setting comes from the command line, else the environment:
//   --scan-prefix A.B.C     KESTRO_SCAN_PREFIX     the /24 that the device list scans
//   --scan-interface NAME   KESTRO_SCAN_INTERFACE  or the network of this interface
//   --scan-port PORT        KESTRO_SCAN_PORT       the port probed (5555)
//   --config-dir DIR        KESTRO_CONFIG_DIR      settings and saved devices
//   --data-dir DIR          KESTRO_DATA_DIR        the client key
// and, for running without anybody watching (the demo, a headless check):
//   --screenshot FILE       saves the window as a PNG file when the app quits
//   --quit-after SECONDS    quits by itself after this long
struct AppOptions {
    ScanSettings scan;
    std::optional<std::filesystem::path> configDir;
    std::optional<std::filesystem::path> dataDir;
    std::optional<QString> screenshotPath;
    std::optional<double> quitAfter;
    bool showHelp = false;
};

// A setting that cannot be used; its text says which and why.
class AppOptionsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `arguments` includes the program name first, as QCoreApplication::arguments() gives it.
AppOptions parseAppOptions(const QStringList& arguments, const QProcessEnvironment& environment);

// The command line's help text.
QString appOptionsHelp();

// When neither the command line nor the environment chose a network, the one saved in the
// settings (com.kestro.scanPrefix / com.kestro.scanInterface) is used.
void applySavedScanNetwork(ScanSettings& scan, const platform::Settings& settings);

}  // namespace kestro::ui::app
