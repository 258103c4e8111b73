/*
 * Checks the order in which a scan probes addresses and how the devices it finds are sorted and
 * named. Neighbour-table text becomes a list of addresses, and probeOrder puts such a list ahead
 * of the rest of the /24. The other tests cover the sorting of hosts, the match of saved addresses
 * to a port, and the choice between a saved name, a model and an mDNS name. All input is given in
 * the tests, so no network is touched.
 */
#include "discovery/scan_order.h"

#include "discovery/device_scanner.h"
#include "discovery/mdns_names.h"
#include "store/box_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestro::discovery {
namespace {

// An entry counts when its flags contain the bit 0x2: 0x2 and 0x6 pass, while 0x0 and the
// unreadable zz do not. The results keep the table's order and are not sorted, so .20 comes before
// .3 and .1.
TEST(NeighbourTable, KeepsCompleteEntriesOfTheNetworkOnly) {
    const std::string table =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "192.168.1.20     0x1         0x2         aa:bb:cc:dd:ee:01     *        wlan0\n"
        "192.168.1.7      0x1         0x0         00:00:00:00:00:00     *        wlan0\n"  // incomplete
        "192.168.10.5     0x1         0x2         aa:bb:cc:dd:ee:02     *        eth0\n"   // another /24
        "192.168.1.3      0x1         0x6         aa:bb:cc:dd:ee:03     *        wlan0\n"  // complete, published
        "192.168.1.255    0x1         0x2         ff:ff:ff:ff:ff:ff     *        wlan0\n"  // not a host
        "192.168.1.x      0x1         0x2         aa:bb:cc:dd:ee:04     *        wlan0\n"
        "192.168.1.9      0x1         zz          aa:bb:cc:dd:ee:05     *        wlan0\n"
        "short line\n"
        "192.168.1.1      0x1         0x2         aa:bb:cc:dd:ee:06     *        wlan0";  // no final newline
    EXPECT_EQ(neighboursIn(table, "192.168.1"), (std::vector<std::string>{"192.168.1.20", "192.168.1.3", "192.168.1.1"}));
    EXPECT_TRUE(neighboursIn(table, "10.0.0").empty());
    EXPECT_TRUE(neighboursIn("", "192.168.1").empty());
}

TEST(ProbeOrder, NeighboursFirstThenEveryOtherAddressOnce) {
    // Of the six neighbours only .200 and .9 survive: one is a repeat, one lies in another
    // network, one is the network address .0 and one carries a port. The hosts .1 to .254 make 254
    // entries.
    auto order = probeOrder("10.0.0", {"10.0.0.200", "10.0.1.5", "10.0.0.200", "10.0.0.0", "10.0.0.7:5555", "10.0.0.9"});
    ASSERT_EQ(order.size(), 254u);
    EXPECT_EQ(order[0], "10.0.0.200");
    EXPECT_EQ(order[1], "10.0.0.9");
    EXPECT_EQ(order[2], "10.0.0.1");
    EXPECT_EQ(order.back(), "10.0.0.254");
    // adjacent_find sees only equal neighbours, so a sorted copy is needed to find a repeat
    // anywhere in the order.
    auto sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an address was probed twice";
    // Without neighbours the order is plain counting from .1, so index 9 holds .10.
    EXPECT_EQ(probeOrder("10.0.0", {})[9], "10.0.0.10");
}

TEST(HostOrder, AddressesGoByNumberThenPortAndNamesLast) {
    const std::vector<std::string> expected = {
        "9.9.9.9", "10.0.0.2", "10.0.0.10", "10.0.0.10:5556", "10.0.0.10:40000", "10.0.0.100", "192.168.1.1",
        "1.2.3", "10.0.0.1:", "box.local", "tv-客厅",
    };
    // Reversing and rotating keeps the names in reverse order among themselves. A stable sort
    // leaves ties as they were, so two names that compared as equal would stay the wrong way round
    // and fail the test.
    auto shuffled = expected;
    std::reverse(shuffled.begin(), shuffled.end());
    std::rotate(shuffled.begin(), shuffled.begin() + 4, shuffled.end());
    std::stable_sort(shuffled.begin(), shuffled.end(),
                     [](const auto& a, const auto& b) { return hostComesBefore(a, b); });
    EXPECT_EQ(shuffled, expected);
    // Standard sorting needs a strict order, in which nothing comes before itself.
    EXPECT_FALSE(hostComesBefore("10.0.0.2", "10.0.0.2"));
}

TEST(SavedAddresses, MatchTheScannedPortOnly) {
    const std::vector<std::string> saved = {"10.0.0.2", "10.0.0.3:5555", "10.0.0.4:40000", "tv.local", "10.0.0.5:4000"};
    EXPECT_EQ(DeviceScanner::savedAddresses(saved, 5555), (std::set<std::string>{"10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(DeviceScanner::savedAddresses(saved, 40000), (std::set<std::string>{"10.0.0.4"}));
}

TEST(NameAfterConnecting, TheModelReplacesOnlyPlaceholders) {
    struct Case {
        const char* what;
        std::optional<std::string> saved;
        std::optional<std::string> model;
        std::string expected;
    } cases[] = {
        {"typed address", "10.0.0.2", "BRAVIA 4K", "BRAVIA 4K"},
        {"fallback from a scan", "Android TV", "BRAVIA 4K", "BRAVIA 4K"},
        {"empty name", "", "BRAVIA 4K", "BRAVIA 4K"},
        {"never saved", std::nullopt, "BRAVIA 4K", "BRAVIA 4K"},
        {"named by the user", "客厅", "BRAVIA 4K", "客厅"},
        {"an older model stays (the user may have chosen it)", "MiBox", "BRAVIA 4K", "MiBox"},
        {"no model", "10.0.0.2", std::nullopt, "10.0.0.2"},
        {"empty model", "Android TV", "", "Android TV"},
        {"nothing at all", std::nullopt, std::nullopt, "10.0.0.2"},
    };
    for (const auto& c : cases) EXPECT_EQ(store::nameAfterConnecting("10.0.0.2", c.saved, c.model), c.expected) << c.what;
}

TEST(MdnsNames, TheCastingNameWinsOverAdbdsAndEveryAddressKeepsItsOwn) {
    const std::vector<MdnsName> names = {
        {"10.0.0.2", "adb-K1234567", "_adb._tcp", ""},
        {"10.0.0.2", "客厅电视", "_googlecast._tcp", "Chromecast"},
        {"10.0.0.2", "Living Room", "_androidtvremote2._tcp", ""},
        {"10.0.0.3", "", "_googlecast._tcp", ""},  // an empty name names nothing
        {"10.0.0.3", "adb-tls-9", "_adb-tls-connect._tcp", ""},
    };
    // The casting name is second in the list, so it wins by its service type and not by its
    // position.
    EXPECT_EQ(preferredName(names, "10.0.0.2")->name, "客厅电视");
    EXPECT_EQ(preferredName(names, "10.0.0.3")->source, "_adb-tls-connect._tcp");
    EXPECT_FALSE(preferredName(names, "10.0.0.4").has_value());

    // The third value tells whether the device's name is only a placeholder: when true, the mDNS
    // name is shown in its stead.
    ScannedDevice silent{"10.0.0.2", "Android TV", true, "客厅电视", "_googlecast._tcp"};
    EXPECT_EQ(silent.shownName(), "客厅电视");
    ScannedDevice told{"10.0.0.2", "BRAVIA 4K", false, "客厅电视", "_googlecast._tcp"};
    EXPECT_EQ(told.shownName(), "BRAVIA 4K") << "the box's own model wins";
}

}  // namespace
}  // namespace kestro::discovery
