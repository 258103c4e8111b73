/*
 * Checks how the address to scan from is picked out of a machine's interface listing, and how the
 * three-octet prefix of the network to scan is found. The rules are plain functions run over
 * tables of made-up input, so those tests need no real network; one test reads the machine's own
 * listing, and another passes settings through a file in a temporary directory. With no setting,
 * the first wireless IPv4 address that is up counts; an interface name replaces that search, and
 * an explicit prefix overrides both.
 */
#include "discovery/local_address.h"

#include "discovery/device_scanner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestro::discovery {
namespace {

// The values go in by position: name, up, loopback, IPv4, address, wireless. The entry is up, not
// loopback and IPv4, so a case spells out only what it varies.
InterfaceAddress v4(std::string name, std::string address, bool wireless = false) {
    return {std::move(name), true, false, true, std::move(address), wireless};
}
// Takes its entry by value and changes that copy, so it can wrap a v4() call inside a case.
InterfaceAddress down(InterfaceAddress entry) {
    entry.up = false;
    return entry;
}
InterfaceAddress v6(std::string name, std::string address) { return {std::move(name), true, false, false, std::move(address), false}; }
InterfaceAddress loopback() { return {"lo", true, true, true, "127.0.0.1", false}; }

// A setting of std::nullopt means that no interface was named, and an expected std::nullopt that
// no address may be chosen. The text in what is printed when the case fails.
struct ChoiceCase {
    const char* what;
    std::vector<InterfaceAddress> addresses;
    std::optional<std::string> setting;
    std::optional<std::string> expected;
};

TEST(InterfaceChoice, FollowsTheRulesForEveryListing) {
    const ChoiceCase cases[] = {
        {"nothing listed", {}, std::nullopt, std::nullopt},
        {"only loopback", {loopback()}, std::nullopt, std::nullopt},
        {"wired interfaces alone give none: a wired network is scanned only when named",
         {loopback(), v4("eth0", "192.168.1.23"), v4("eth1", "10.0.0.5")}, std::nullopt, std::nullopt},
        {"the wireless one, after an earlier wired one",
         {v4("eth0", "192.168.1.23"), v4("wlan0", "192.168.8.40", true)}, std::nullopt, "192.168.8.40"},
        {"the first of two wireless ones",
         {v4("wlan1", "192.168.9.2", true), v4("wlan0", "192.168.8.40", true)}, std::nullopt, "192.168.9.2"},
        {"a down wireless interface gives none, and no wired one stands in",
         {v4("eth0", "192.168.1.23"), down(v4("wlan0", "192.168.8.40", true))}, std::nullopt, std::nullopt},
        {"IPv6 entries are skipped",
         {InterfaceAddress{"wlan0", true, false, false, "fe80::1", true}, v4("wlan0", "192.168.8.40", true)}, std::nullopt,
         "192.168.8.40"},
        {"only IPv6 gives none", {loopback(), v6("eth0", "fd00::5")}, std::nullopt, std::nullopt},
        {"only down interfaces give none", {down(v4("eth0", "192.168.1.23"))}, std::nullopt, std::nullopt},
        {"the named interface wins over a wireless one",
         {v4("wlan0", "192.168.8.40", true), v4("eth1", "10.0.0.5")}, "eth1", "10.0.0.5"},
        {"the named interface's first IPv4 address",
         {v6("eth1", "fd00::5"), v4("eth1", "10.0.0.5"), v4("eth1", "10.0.1.5")}, "eth1", "10.0.0.5"},
        {"a named interface that is down gives none, whatever else is up",
         {v4("eth0", "192.168.1.23"), down(v4("wlan0", "192.168.8.40", true))}, "wlan0", std::nullopt},
        {"a named interface with only IPv6 gives none",
         {v4("eth0", "192.168.1.23"), v6("wlan0", "fd00::5")}, "wlan0", std::nullopt},
        {"names compare exactly", {v4("eth0", "192.168.1.23")}, "ETH0", std::nullopt},
        {"a named loopback is still skipped", {loopback(), v4("eth0", "192.168.1.23")}, "lo", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseInterfaceAddress(c.addresses, c.setting), c.expected) << c.what;
    }
}

TEST(InterfaceChoice, ListingReportsLoopbackAsSuch) {
    // Every Linux namespace has "lo"; the listing must flag it so that it is never scanned.
    bool sawLoopback = false;
    // This reads the real interfaces, so the listing differs between machines; only the entry
    // whose properties are known beforehand is checked.
    for (const auto& entry : listInterfaceAddresses()) {
        if (entry.name == "lo" && entry.ipv4) {
            EXPECT_TRUE(entry.loopback);
            // With position 0, rfind can match only at the start, so this asks whether the address
            // begins with "127.".
            EXPECT_EQ(entry.address.rfind("127.", 0), 0u) << entry.address;
            sawLoopback = true;
        }
    }
    // The skip ends the test here. The check below therefore runs only where lo was seen with an
    // IPv4 address, and lo gives nothing because it is loopback, not because it is absent.
    if (!sawLoopback) GTEST_SKIP() << "this namespace has no IPv4 loopback address";
    EXPECT_EQ(DeviceScanner::localWiFiIP("lo"), std::nullopt);
}

// "192..168.1.23" splits into 192, an empty piece, 168, 1 and 23; without the empty one four are
// left, and the first three give "192.168.1". Three or five pieces give nothing.
TEST(NetworkPrefix, TakesTheFirstThreePiecesOfFour) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"192.168.1.23", "192.168.1"},
        {"10.0.0.1", "10.0.0"},
        {"192..168.1.23", "192.168.1"},  // empty pieces are dropped before counting
        {"192.168.1", std::nullopt},
        {"192.168.1.23.4", std::nullopt},
        {"", std::nullopt},
        {"fe80::1", std::nullopt},
    };
    for (const auto& [address, expected] : cases) EXPECT_EQ(networkPrefixOf(address), expected) << address;
}

// Stricter than networkPrefixOf: an empty piece is not dropped but makes the prefix invalid, as in
// "192.168.1." and ".168.1". Each octet may go from 0 to 255, so "255.255.255" passes and
// "192.168.256" does not.
TEST(NetworkPrefix, ExplicitPrefixMustBeThreeOctets) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.3", true},   {"192.168.1", true}, {"0.0.0", true},      {"255.255.255", true},
        {"192.168.256", false}, {"192.168", false}, {"192.168.1.", false}, {"192.168.1.0", false},
        {".168.1", false},   {"192.168.-1", false}, {"192.168. 1", false}, {"a.b.c", false},
        {"", false},         {"1234.1.1", false},
    };
    for (const auto& [prefix, valid] : cases) {
        EXPECT_EQ(isValidNetworkPrefix(prefix), valid) << prefix;
        ScanOptions options;
        options.prefix = prefix;
        // A scan with an unusable prefix probes nothing rather than falling back to an interface.
        EXPECT_EQ(DeviceScanner::networkPrefix(options), valid ? std::optional<std::string>(prefix) : std::nullopt)
            << prefix;
    }
}

TEST(ScanSettings, PrefixAndInterfaceComeFromTheSettingsStore) {
    namespace fs = std::filesystem;
    // mkdtemp needs the six X at the end and writes the real name over them, so the string cannot
    // be const and afterwards holds the directory's path.
    std::string pattern = (fs::temp_directory_path() / "kestro-scan-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    platform::Settings settings(fs::path(pattern) / "defaults.json");

    // Nothing has been stored yet, so both options have to come back unset.
    auto none = DeviceScanner::optionsFromSettings(settings);
    EXPECT_EQ(none.prefix, std::nullopt);
    EXPECT_EQ(none.interfaceName, std::nullopt);

    settings.setString(DeviceScanner::kPrefixSettingKey, "127.0.9");
    settings.setString(DeviceScanner::kInterfaceSettingKey, "wlan1");
    auto both = DeviceScanner::optionsFromSettings(settings);
    EXPECT_EQ(both.prefix, "127.0.9");
    EXPECT_EQ(both.interfaceName, "wlan1");
    EXPECT_EQ(DeviceScanner::networkPrefix(both), "127.0.9");  // the prefix wins

    settings.setString(DeviceScanner::kPrefixSettingKey, "");
    EXPECT_EQ(DeviceScanner::optionsFromSettings(settings).prefix, std::nullopt);
    fs::remove_all(pattern);
}

}  // namespace
}  // namespace kestro::discovery
