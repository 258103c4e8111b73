/*
 * Checks how command-line arguments and environment variables become start settings, how a saved
 * network fills in when none was chosen, and how two small helpers word a host and an elapsed
 * time. Each parsing test hands in its own argument list and environment, so what a case sees is
 * written beside it. Where several sources can name a network, the order tested is command line,
 * then environment, then saved settings. Bad input from the first two throws, while a bad saved
 * prefix is passed over.
 */
#include "ui/app/app_options.h"

#include "discovery/device_scanner.h"
#include "ui/app/device_scanning.h"
#include "ui/app/relative_time.h"

#include "ui/device/ui_test_support.h"

#include <gtest/gtest.h>

namespace kestro::ui::app {
namespace {
using namespace std::chrono_literals;

// Starts from an empty environment, not the one of the running process, so a variable set on the
// machine cannot change a case.
QProcessEnvironment environmentOf(std::initializer_list<std::pair<const char*, const char*>> variables) {
    QProcessEnvironment environment;
    for (const auto& [name, value] : variables) environment.insert(QString::fromUtf8(name), QString::fromUtf8(value));
    return environment;
}

TEST(AppOptionsTest, TakesTheScanNetworkFromTheCommandLineThenTheEnvironment) {
    struct Case {
        const char* what;
        QStringList arguments;
        QProcessEnvironment environment;
        std::optional<std::string> prefix;
        std::optional<std::string> interfaceName;
        uint16_t port;
    } cases[] = {
        {"nothing chosen", {}, {}, std::nullopt, std::nullopt, 5555},
        {"prefix on the command line", {"--scan-prefix", "127.0.5"}, {}, "127.0.5", std::nullopt, 5555},
        {"prefix and port from the environment", {}, environmentOf({{"KESTRO_SCAN_PREFIX", "127.0.6"}, {"KESTRO_SCAN_PORT", "6000"}}),
         "127.0.6", std::nullopt, 6000},
        {"the command line wins", {"--scan-prefix", "127.0.7", "--scan-port", "7000"},
         environmentOf({{"KESTRO_SCAN_PREFIX", "127.0.8"}, {"KESTRO_SCAN_PORT", "8000"}}), "127.0.7", std::nullopt, 7000},
        {"an interface", {}, environmentOf({{"KESTRO_SCAN_INTERFACE", "wlan0"}}), std::nullopt, "wlan0", 5555},
        {"an empty variable is not a choice", {}, environmentOf({{"KESTRO_SCAN_PREFIX", ""}}), std::nullopt, std::nullopt, 5555},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The list begins with the program name, as argv does; the next test shows that a stray
        // word after it is refused.
        auto options = parseAppOptions(QStringList{"kestro-app"} + c.arguments, c.environment);
        EXPECT_EQ(options.scan.prefix, c.prefix);
        EXPECT_EQ(options.scan.interfaceName, c.interfaceName);
        EXPECT_EQ(options.scan.port, c.port);
        // The two optionals are tested for presence, not content, so either one makes the scan
        // configured. In the case with the empty variable both are absent and the result is false.
        EXPECT_EQ(options.scan.isConfigured(), c.prefix || c.interfaceName);
    }
}

TEST(AppOptionsTest, RejectsSettingsThatCannotBeUsed) {
    const std::pair<const char*, QStringList> cases[] = {
        {"a prefix with a number above 255", {"--scan-prefix", "127.0.300"}},
        {"a prefix with two parts", {"--scan-prefix", "10.0"}},
        {"a whole address as prefix", {"--scan-prefix", "127.0.0.1"}},
        {"port zero", {"--scan-port", "0"}},
        {"a port above 65535", {"--scan-port", "70000"}},
        {"a port that is not a number", {"--scan-port", "abc"}},
        {"a negative quit time", {"--quit-after", "-1"}},
        {"an unknown option", {"--scan-everything"}},
        {"a stray argument", {"127.0.0.1"}},
    };
    // The environment is empty here, so the exception can come only from the arguments of the row,
    // which is named when none is thrown.
    for (const auto& [what, arguments] : cases)
        EXPECT_THROW(parseAppOptions(QStringList{"kestro-app"} + arguments, {}), AppOptionsError) << what;
    // Values from the environment are checked as well: "192.168" has two parts where a prefix
    // needs three.
    EXPECT_THROW(parseAppOptions({"kestro-app"}, environmentOf({{"KESTRO_SCAN_PREFIX", "192.168"}})), AppOptionsError);
}

TEST(AppOptionsTest, ReadsFoldersAndTheHeadlessRun) {
    auto options = parseAppOptions({"kestro-app", "--config-dir", "/tmp/c", "--data-dir", "/tmp/d", "--screenshot",
                                    "/tmp/s.png", "--quit-after", "1.5"},
                                   {});
    EXPECT_EQ(options.configDir, std::filesystem::path("/tmp/c"));
    EXPECT_EQ(options.dataDir, std::filesystem::path("/tmp/d"));
    EXPECT_EQ(options.screenshotPath, QStringLiteral("/tmp/s.png"));
    // 1.5 has an exact binary form, so comparing for equality is sound here.
    EXPECT_EQ(options.quitAfter, 1.5);
}

TEST(AppOptionsTest, FallsBackToTheNetworkSavedInTheSettings) {
    auto dir = ui::testing::makeTempDir("kestro-app-options");
    platform::Settings settings(dir / "defaults.json");
    settings.setString(discovery::DeviceScanner::kPrefixSettingKey, "127.0.42");

    ScanSettings unchosen;
    applySavedScanNetwork(unchosen, settings);
    EXPECT_EQ(unchosen.prefix, "127.0.42");

    // Only an interface is chosen, so the prefix is still empty when the saved network is applied.
    // Filling it in would leave two networks named at once.
    ScanSettings chosen;
    chosen.interfaceName = "eth1";
    applySavedScanNetwork(chosen, settings);
    EXPECT_FALSE(chosen.prefix.has_value()) << "a network chosen at start wins over the saved one";

    settings.setString(discovery::DeviceScanner::kPrefixSettingKey, "not a prefix");
    ScanSettings invalid;
    applySavedScanNetwork(invalid, settings);
    EXPECT_FALSE(invalid.isConfigured()) << "an unusable saved prefix chooses nothing";
    // A failed EXPECT does not leave the test, so the folder is removed after failed checks too.
    std::filesystem::remove_all(dir);
}

TEST(LanDeviceScanningTest, FoldsAPortOtherThanTheUsualIntoTheHost) {
    EXPECT_EQ(LanDeviceScanning::hostFor("127.0.3.4", 5555), "127.0.3.4");
    EXPECT_EQ(LanDeviceScanning::hostFor("127.0.3.4", 40123), "127.0.3.4:40123");
}

// One fixed "now" serves both sides, so time passing during the test cannot shift a result.
// Remainders are dropped: 3599 s is 59 minutes with 59 s left over, and 86399 s is 23 whole hours.
// The case of -5 s is a moment in the future and gets its own wording.
TEST(RelativeTimeTest, CountsWholeUnitsAgo) {
    const auto now = std::chrono::system_clock::now();
    const std::pair<std::chrono::seconds, const char*> cases[] = {
        {0s, "0 秒前"},         {59s, "59 秒前"},      {60s, "1 分钟前"},  {3599s, "59 分钟前"},
        {3600s, "1 小时前"},    {86399s, "23 小时前"}, {86400s, "1 天前"}, {-5s, "刚刚"},
    };
    for (const auto& [ago, text] : cases) EXPECT_EQ(relativeTimeText(now - ago, now), QString::fromUtf8(text)) << ago.count();
}

}  // namespace
}  // namespace kestro::ui::app
