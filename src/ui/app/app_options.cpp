/*
 * Turns the command line and the environment into AppOptions, throwing AppOptionsError at the
 * first value it rejects. Parsing and the help text each build their own Parser, so the help lists
 * the same options that are accepted. The saved network comes last: applySavedScanNetwork belongs
 * after parseAppOptions, because it fills in a scan only while that has no network chosen.
 */
#include "ui/app/app_options.h"

#include "discovery/local_address.h"

#include <QCommandLineParser>

#include <cmath>

namespace kestro::ui::app {
namespace {

// The options are members so that parseAppOptions can ask for them by object rather than by
// repeating their names.
struct Parser {
    QCommandLineParser parser;
    QCommandLineOption scanPrefix{"scan-prefix", "The /24 network to scan, as A.B.C (KESTRO_SCAN_PREFIX).", "A.B.C"};
    QCommandLineOption scanInterface{"scan-interface", "Scan the /24 network of this interface (KESTRO_SCAN_INTERFACE).",
                                     "NAME"};
    QCommandLineOption scanPort{"scan-port", "The port to probe, 5555 by default (KESTRO_SCAN_PORT).", "PORT"};
    QCommandLineOption configDir{"config-dir", "Folder of the settings and saved devices (KESTRO_CONFIG_DIR).", "DIR"};
    QCommandLineOption dataDir{"data-dir", "Folder of the client key (KESTRO_DATA_DIR).", "DIR"};
    QCommandLineOption screenshot{"screenshot", "Save the window as a PNG file when the app quits.", "FILE"};
    QCommandLineOption quitAfter{"quit-after", "Quit after this many seconds.", "SECONDS"};
    // Answered by main() before anything else starts; listed here for the help.
    QCommandLineOption version{QStringList{"V", "version"}, "Show the version, then exit."};

    Parser() {
        parser.setApplicationDescription(
            "Kestro: find Android TV boxes on the local network and drive them over ADB.\n"
            "Without --scan-prefix or --scan-interface, the network of the wireless interface is scanned;\n"
            "where there is none, the list asks which of the machine's networks to scan.");
        parser.addHelpOption();
        parser.addOptions({scanPrefix, scanInterface, scanPort, configDir, dataDir, screenshot, quitAfter, version});
    }
};

// The option wins over the variable even when its value is empty, while an empty variable counts
// as unset. A null `variable` means the setting has no environment form.
std::optional<QString> valueOf(const QCommandLineParser& parser, const QCommandLineOption& option,
                               const QProcessEnvironment& environment, const char* variable) {
    if (parser.isSet(option)) return parser.value(option);
    if (variable && environment.contains(QString::fromUtf8(variable))) {
        QString value = environment.value(QString::fromUtf8(variable));
        if (!value.isEmpty()) return value;
    }
    return std::nullopt;
}

}  // namespace

AppOptions parseAppOptions(const QStringList& arguments, const QProcessEnvironment& environment) {
    Parser p;
    // parse() reports failure to the caller, whereas process() would print the error and exit the
    // program itself.
    if (!p.parser.parse(arguments)) throw AppOptionsError(p.parser.errorText().toStdString());
    AppOptions options;
    // Help is only noted here; the checks below still run, so --help together with port 0 throws.
    options.showHelp = p.parser.isSet("help");
    if (!p.parser.positionalArguments().isEmpty())
        throw AppOptionsError("unexpected argument: " + p.parser.positionalArguments().front().toStdString());

    if (auto prefix = valueOf(p.parser, p.scanPrefix, environment, "KESTRO_SCAN_PREFIX")) {
        if (!discovery::isValidNetworkPrefix(prefix->toStdString()))
            throw AppOptionsError("the scan prefix must look like 192.168.1 (three numbers from 0 to 255): " +
                                  prefix->toStdString());
        options.scan.prefix = prefix->toStdString();
    }
    // The name is passed on unchecked, and a prefix set above stays beside it.
    if (auto name = valueOf(p.parser, p.scanInterface, environment, "KESTRO_SCAN_INTERFACE"))
        options.scan.interfaceName = name->toStdString();
    if (auto port = valueOf(p.parser, p.scanPort, environment, "KESTRO_SCAN_PORT")) {
        bool ok = false;
        uint value = port->toUInt(&ok);
        // The range is checked before the cast to 16 bits, which would turn 65537 into port 1.
        // Text, negative numbers and overflow leave `ok` false.
        if (!ok || value == 0 || value > 65535) throw AppOptionsError("the scan port must be from 1 to 65535: " + port->toStdString());
        options.scan.port = static_cast<uint16_t>(value);
    }
    // The folders from the environment are read by the platform itself; only the command line
    // needs passing on.
    if (p.parser.isSet(p.configDir)) options.configDir = std::filesystem::path(p.parser.value(p.configDir).toStdString());
    if (p.parser.isSet(p.dataDir)) options.dataDir = std::filesystem::path(p.parser.value(p.dataDir).toStdString());
    if (p.parser.isSet(p.screenshot)) options.screenshotPath = p.parser.value(p.screenshot);
    if (p.parser.isSet(p.quitAfter)) {
        bool ok = false;
        double seconds = p.parser.value(p.quitAfter).toDouble(&ok);
        if (!ok || !std::isfinite(seconds) || seconds <= 0)
            throw AppOptionsError("--quit-after needs a positive number of seconds");
        options.quitAfter = seconds;
    }
    return options;
}

QString appOptionsHelp() {
    Parser p;
    return p.parser.helpText();
}

void applySavedScanNetwork(ScanSettings& scan, const platform::Settings& settings) {
    if (scan.isConfigured()) return;
    auto saved = discovery::DeviceScanner::optionsFromSettings(settings);
    // A malformed saved prefix is passed over instead of throwing as a typed one does, and the
    // saved interface gets its turn. At most one of the two is taken, and a saved port is not.
    if (saved.prefix && discovery::isValidNetworkPrefix(*saved.prefix)) scan.prefix = saved.prefix;
    else if (saved.interfaceName) scan.interfaceName = saved.interfaceName;
}

}  // namespace kestro::ui::app
