/*
 * Drives the device list as a user would, against virtual boxes, and checks what it shows, saves
 * and opens. A scan goes through the fixture's gate, which a test can hold to look at the list in
 * mid-scan; found boxes are then merged with the entries of the store, and the result is read back
 * from both the view and its model. Boxes must be started before the scan that is to find them.
 * Results arrive while the test waits, so checks on a finished scan follow a wait.
 */
#include "ui/app/device_list_view.h"

#include "platform/durations.h"
#include "platform/runtime.h"
#include "ui/app/app_options.h"
#include "ui/link/adb_device_link.h"

#include "box_network_fixture.h"
#include "ui/device/ui_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kestro::store {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TVDevice. Of the time only its presence is printed: two devices that differ just in their time
// look the same in a failure message.
void PrintTo(const TVDevice& device, std::ostream* out) {
    *out << "{" << device.host << ", \"" << device.name << "\"" << (device.lastConnected ? ", time" : "") << "}";
}
}  // namespace kestro::store

namespace kestro::ui::app {
namespace {
using namespace std::chrono_literals;
using store::TVDevice;
using ui::testing::waitUntil;

// Two waits are changed and the others keep their defaults. The fixture installs these for the
// whole program and puts the defaults back in its destructor.
platform::Durations listDurations() {
    platform::Durations durations;
    durations.probeConnect = 0.5;
    durations.handshakeScan = 2;
    return durations;
}

// The device list against virtual boxes on a loopback /24 of the test's own, scanned for real.
class DeviceListTest : public testing::BoxNetworkFixture {
protected:
    // The base class is built first, so dir_ already names an existing folder when the store is
    // opened in it.
    DeviceListTest()
        : BoxNetworkFixture("kestro-device-list", listDurations()),
          store_(platform::Settings(dir_ / "defaults.json")) {}

    // The order matters: the list was handed store_ and the executor of runtime_, so it goes
    // first, while both still exist. The boxes stop next, and the thread that served the list's
    // connections stops last.
    void TearDown() override {
        list_.reset();
        BoxNetworkFixture::TearDown();
        runtime_.stop();
    }

    // Replaces the list of an earlier call, so a reference from that call dangles afterwards. The
    // tests that loop over cases use this to begin each case without the old segment or scan
    // result. Without a network, startScan() goes to the scanner with no question asked.
    DeviceListView& makeList(std::shared_ptr<ScanNetwork> network = nullptr) {
        device::DeviceScreenContext context;
        context.executor = runtime_.executor();
        context.links = link::adbDeviceLinks(runtime_.executor(), key_);
        context.backgroundTasks = &backgroundTasks_;
        list_ = std::make_unique<DeviceListView>(store_, scanner_, context, std::move(network));
        return *list_;
    }

    // Relies on isScanning() being true as soon as startScan() returns; otherwise the wait could
    // end before the scan began. A failed ASSERT leaves only this helper, and the calling test
    // goes on.
    void scanAndWait(DeviceListView& list) {
        list.startScan();
        ASSERT_TRUE(waitUntil([&] { return !list.isScanning(); }, 30s)) << "waited for the scan to complete";
    }

    // Reads the rows through index and role, as a view does, so the text compared is what would be
    // displayed. The overload for plain devices gives the same shape, and one expected table can
    // serve both.
    static std::vector<std::pair<std::string, std::string>> rowsOf(const DeviceListModel& model) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (int row = 0; row < model.rowCount(); ++row) {
            auto at = model.index(row);
            rows.emplace_back(model.data(at, DeviceListModel::HostRole).toString().toStdString(),
                              model.data(at, DeviceListModel::NameRole).toString().toStdString());
        }
        return rows;
    }
    static std::vector<std::pair<std::string, std::string>> rowsOf(const std::vector<TVDevice>& devices) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& device : devices) rows.emplace_back(device.host, device.name);
        return rows;
    }

    store::DeviceStore store_;
    platform::Runtime runtime_;
    // Declared last, so that even without the reset in TearDown() it would be destroyed before the
    // runtime and the store.
    std::unique_ptr<DeviceListView> list_;
};

// The limit is 64 characters, with an ellipsis added only when something was cut: 64 letters stay
// as they are, while 65536 become 64 and the ellipsis.
TEST(DeviceListModelTest, LongNamesAreCutForTheRowOnly) {
    const std::string chinese = "客厅电视";
    const std::string huge(65536, 'x');
    std::string markup = "<b>";
    for (int i = 0; i < 40; ++i) markup += "\u202e电";  // right-to-left marks and CJK, 2 characters a round
    struct Case {
        std::string name;
        std::string shown;
    } cases[] = {
        {chinese, chinese},
        {"", ""},
        {std::string(64, 'a'), std::string(64, 'a')},
        {huge, std::string(64, 'x') + "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(DeviceListModel::shownName(c.name).toStdString(), c.shown);
    // The marks that would make the name read backwards are taken out; the markup stays text.
    const QString shown = DeviceListModel::shownName(markup);
    // The input has 3 + 40 * 2 = 83 characters, but 43 once the 40 marks are gone. That no
    // ellipsis appears shows that marks are removed before the length is measured.
    EXPECT_EQ(shown, QStringLiteral("<b>") + QString(40, QChar(0x7535)));
    // Characters are counted, not bytes or UTF-16 units: nothing is split in the middle.
    std::string faces;
    // 70 faces are 140 UTF-16 units and 280 bytes, so counting either of those would cut at
    // another place or through a pair.
    for (int i = 0; i < 70; ++i) faces += "\U0001F600";
    QString cut = DeviceListModel::shownName(faces);
    // Counted in code points, this is 64 faces and the ellipsis, 65 in all; QString::size() would
    // give 129.
    EXPECT_EQ(cut.toUcs4().size(), DeviceListModel::kMaxShownNameLength + 1);
    EXPECT_TRUE(cut.endsWith(QChar(0x2026)));

    DeviceListModel model;
    model.setDevices({TVDevice{"10.0.0.2", huge, std::nullopt}});
    // Here size() is enough, since the letter and the ellipsis take one UTF-16 unit each: 64 + 1.
    EXPECT_EQ(model.data(model.index(0), DeviceListModel::NameRole).toString().size(), 65);
}

// About names the key as the TV's prompt shows it, beside our own short fingerprint.
TEST_F(DeviceListTest, AboutShowsBothFingerprintsOfTheKey) {
    // Built by hand because makeList() sets no fingerprint functions. Links and background tasks
    // are left out, which is enough as long as the test opens no device.
    device::DeviceScreenContext context;
    context.executor = runtime_.executor();
    context.keyFingerprint = [] { return std::string("0badf00d"); };
    context.tvKeyFingerprint = [] { return std::string("92:DE:D6:1F:40:17:DE:4E:FE:C7:47:20:5F:39:09:AF"); };
    DeviceListView list(store_, scanner_, context);
    EXPECT_EQ(list.aboutKeyText().toStdString(),
              "钥匙指纹：0badf00d\n电视上显示的指纹：92:DE:D6:1F:40:17:DE:4E:FE:C7:47:20:5F:39:09:AF");
}

// Five boxes are found and two entries are saved, with .30 in both groups, so 5 + 2 - 1 = 6 rows
// are expected. The boxes are started out of address order, so the sorted rows cannot be an
// accident of the starting order.
TEST_F(DeviceListTest, MergesFoundAndSavedDevicesSortedByAddress) {
    const auto earlier = std::chrono::system_clock::now() - 3h;
    startBox(10, "Alpha");
    startBox(2, "Beta");
    startBox(9, "Gamma");
    startBox(30, "Delta");
    startBox(40, "Epsilon", tvbox::AuthPolicy::accept);  // asks for authentication
    store_.save(TVDevice{hostOf(30), "客厅", earlier});  // also found: the saved entry wins
    store_.save(TVDevice{hostOf(5), "Saved only", std::nullopt});
    store_.markConnected(TVDevice{hostOf(30), "客厅", std::nullopt});

    auto& list = makeList();
    scanAndWait(list);

    // scanned() holds what the scan itself found; the entry that is only saved, .5, is not
    // counted.
    EXPECT_EQ(list.scanned().size(), 5u);
    const std::vector<std::pair<std::string, std::string>> all = {
        {hostOf(2), "Beta"},  // ".2" before ".5", ".9" and ".10": numbers, not text
        {hostOf(5), "Saved only"},
        {hostOf(9), "Gamma"},
        {hostOf(10), "Alpha"},
        {hostOf(30), "客厅"},
        {hostOf(40), "Android TV"},
    };
    EXPECT_EQ(rowsOf(list.allDevices()), all);
    EXPECT_EQ(rowsOf(*list.devices()), all);
    auto merged = list.allDevices();
    // Position 4 is .30, found and saved, and position 0 is .2, which was only found. The merge
    // has to keep the saved entry whole, not just its name.
    EXPECT_TRUE(merged[4].lastConnected.has_value()) << "the saved entry keeps its time";
    EXPECT_FALSE(merged[0].lastConnected.has_value()) << "a found box has no time";

    // The relative time is shown for the saved entry that has one, and for no other row.
    auto& model = *list.devices();
    EXPECT_TRUE(model.data(model.index(4), DeviceListModel::HasLastConnectedRole).toBool());
    EXPECT_FALSE(model.data(model.index(4), DeviceListModel::LastConnectedTextRole).toString().isEmpty());
    EXPECT_FALSE(model.data(model.index(0), DeviceListModel::HasLastConnectedRole).toBool());
    // Only the box that asked for authentication carries the note that connecting will ask the TV.
    for (int row = 0; row < model.rowCount(); ++row) {
        // Row 5 is .40. It was listed without a login, so its model is unknown and it stands there
        // as "Android TV".
        EXPECT_EQ(model.data(model.index(row), DeviceListModel::NoteRole).toString(),
                  row == 5 ? QString::fromUtf8(DeviceListModel::kNeedsAuthorizationNote) : QString())
            << "row " << row;
    }

    // The last connected device is in its own section and stays in the device section too.
    EXPECT_TRUE(list.hasLastConnected());
    EXPECT_EQ(rowsOf(*list.lastConnectedModel()), (std::vector<std::pair<std::string, std::string>>{{hostOf(30), "客厅"}}));

    // Segment 1 shows saved entries alone. .30 was saved before .5, yet .5 comes first: this
    // segment is sorted by address as well.
    list.setSegment(1);
    const std::vector<std::pair<std::string, std::string>> saved = {{hostOf(5), "Saved only"}, {hostOf(30), "客厅"}};
    EXPECT_EQ(rowsOf(list.shownDevices()), saved);
    EXPECT_EQ(rowsOf(*list.devices()), saved);
}

// The gate separates two moments that normally lie close together, the finding of the last box and
// the end of the scan. The second is not reached before release().
TEST_F(DeviceListTest, RowsAppearAsBoxesAreFoundAndTheSpinnerStaysUntilTheEnd) {
    startBox(20, "Twenty");
    startBox(3, "Three");
    auto& list = makeList();
    // The held scan has identified both boxes but does not end.
    scanner_->hold();
    list.startScan();
    ASSERT_TRUE(waitUntil([&] { return list.devices()->count() == 2; }, 30s)) << "waited for both rows during the scan";
    EXPECT_TRUE(list.isScanning());
    // Rows are present, so no placeholder is due even though the scan is still running.
    EXPECT_EQ(list.emptyRow(), DeviceListView::EmptyRow::None);
    EXPECT_EQ(rowsOf(*list.devices()),
              (std::vector<std::pair<std::string, std::string>>{{hostOf(3), "Three"}, {hostOf(20), "Twenty"}}));
    scanner_->release();
    ASSERT_TRUE(waitUntil([&] { return !list.isScanning(); }, 30s)) << "waited for the scan to end";
    // The final result names the same two boxes again and must not add them a second time.
    EXPECT_EQ(list.devices()->count(), 2);
}

TEST_F(DeviceListTest, WithoutAWirelessNetworkTheListAsksAndRemembersTheChoice) {
    startBox(6, "Six");
    // Of these entries only the IPv4 address of eth9 can be offered: lo is the loopback, fe80::1
    // is not IPv4 and usb0 is down.
    std::vector<discovery::InterfaceAddress> interfaces = {
        {"lo", true, true, true, "127.0.0.1", false},
        {"eth9", true, false, true, net_.host(200), false},
        {"eth9", true, false, false, "fe80::1", false},
        {"usb0", false, false, true, "10.9.9.9", false},  // down
    };
    // Captures the vector by reference, so the wireless entry added near the end of the test is
    // seen by later calls.
    auto lister = [&interfaces] { return interfaces; };
    platform::Settings settings(dir_ / "choice.json");
    // Only the port is set. That does not count as a chosen network, so the list has to find one
    // or ask.
    const ScanSettings unnamed{std::nullopt, std::nullopt, net_.port};
    auto& list = makeList(std::make_shared<ScanNetwork>(unnamed, settings, lister));
    auto* choice = list.networkChoice();
    ASSERT_NE(choice, nullptr);

    list.startScan();
    EXPECT_FALSE(list.isScanning()) << "a wired network is not scanned before it was chosen";
    EXPECT_EQ(scanner_->started(), 0);
    EXPECT_TRUE(choice->asking());
    EXPECT_EQ(list.emptyRow(), DeviceListView::EmptyRow::None) << "the question stands in for \"nothing found\"";
    // Has to be an ASSERT, because the next line reads element 0.
    ASSERT_EQ(choice->networks().size(), 1);
    const auto offered = choice->networks()[0].toMap();
    EXPECT_EQ(offered.value("interfaceName").toString(), QStringLiteral("eth9"));
    EXPECT_EQ(offered.value("prefix").toString().toStdString(), net_.prefix);
    EXPECT_EQ(offered.value("label").toString().toStdString(), "eth9  " + net_.prefix + ".x");

    // Two parts do not make a prefix. The error is shown, the question stays open and no scan
    // starts.
    choice->choosePrefix(QStringLiteral("127.0"));
    EXPECT_EQ(choice->prefixError(), QString::fromUtf8(NetworkChoiceView::kBadPrefixText));
    EXPECT_TRUE(choice->asking());
    EXPECT_EQ(scanner_->started(), 0);

    // Answering the question starts the scan by itself; startScan() is not called again.
    choice->choose(0);
    EXPECT_FALSE(choice->asking());
    EXPECT_TRUE(choice->prefixError().isEmpty());
    // The start is waited for too, since "not scanning" is also true before the scan has begun.
    ASSERT_TRUE(waitUntil([&] { return scanner_->started() == 1 && !list.isScanning(); }, 30s)) << "waited for the scan";
    EXPECT_EQ(rowsOf(*list.devices()), (std::vector<std::pair<std::string, std::string>>{{hostOf(6), "Six"}}));
    // The interface is remembered by name and no prefix is stored, so the prefix is worked out
    // anew from the address the interface has at the next start.
    EXPECT_EQ(settings.string(discovery::DeviceScanner::kInterfaceSettingKey), "eth9");
    EXPECT_EQ(settings.string(discovery::DeviceScanner::kPrefixSettingKey), std::nullopt);

    // The next start takes the remembered network without asking; a typed prefix replaces it.
    ScanSettings remembered = unnamed;
    applySavedScanNetwork(remembered, settings);
    ScanNetwork next(remembered, settings, lister);
    // The settings name only eth9; the prefix comes from looking up its address through the
    // lister.
    ASSERT_TRUE(next.target().has_value());
    EXPECT_EQ(next.target()->prefix, net_.prefix);
    // A typed prefix removes the saved interface, so at most one of the two keys is set and the
    // next start has no conflict to settle.
    EXPECT_TRUE(next.choosePrefix("10.1.2"));
    EXPECT_EQ(settings.string(discovery::DeviceScanner::kPrefixSettingKey), "10.1.2");
    EXPECT_EQ(settings.string(discovery::DeviceScanner::kInterfaceSettingKey), std::nullopt);

    // Where a wireless interface is up, its network is taken at once, as `kestro scan` takes it.
    interfaces.push_back({"wlan0", true, false, true, "192.168.77.9", true});
    ScanNetwork wireless(unnamed, platform::Settings(dir_ / "other.json"), lister);
    ASSERT_TRUE(wireless.target().has_value());
    EXPECT_EQ(wireless.target()->prefix, "192.168.77");
}

// The placeholder depends on the rows of the shown segment and on whether a scan runs: with rows
// there is none, without rows it is Searching during a scan and NothingFound otherwise, also
// before the first scan.
TEST_F(DeviceListTest, TheEmptyRowFollowsTheSegmentAndTheScan) {
    startBox(7, "Found");
    auto& list = makeList();
    EXPECT_EQ(list.emptyRow(), DeviceListView::EmptyRow::NothingFound);

    scanner_->hold();
    list.startScan();
    EXPECT_TRUE(list.isScanning());
    EXPECT_EQ(list.emptyRow(), DeviceListView::EmptyRow::Searching);
    list.startScan();  // the refresh button is disabled while scanning; a call does nothing
    ASSERT_TRUE(waitUntil([&] { return scanner_->started() == 1; })) << "waited for the scan to start";
    // That something does not happen can only be seen by giving it time: a second start would have
    // to show up within these 200 ms.
    ui::testing::runEventsFor(200ms);
    EXPECT_EQ(scanner_->started(), 1);
    scanner_->release();
    ASSERT_TRUE(waitUntil([&] { return !list.isScanning(); }, 30s)) << "waited for the scan to complete";
    EXPECT_EQ(list.emptyRow(), DeviceListView::EmptyRow::None);

    // Only found boxes, none saved: the saved segment is empty, and says why.
    list.setSegment(1);
    // The found box is a row of the other segment; this one counts saved entries and has none.
    EXPECT_EQ(list.emptyRow(), DeviceListView::EmptyRow::NothingFound);
    scanner_->hold();
    list.startScan();
    // The saved segment says Searching too, although a scan saves nothing and the row falls back
    // to NothingFound at the end.
    EXPECT_EQ(list.emptyRow(), DeviceListView::EmptyRow::Searching);
    scanner_->release();
    ASSERT_TRUE(waitUntil([&] { return !list.isScanning(); }, 30s)) << "waited for the second scan";
    EXPECT_EQ(list.emptyRow(), DeviceListView::EmptyRow::NothingFound);
}

// Positions refer to the segment shown, and only saved entries can be removed. In the first case
// the rows are .2, .5, .7 and .30, and positions 0, 1 and 3 are given: .2 has no saved entry and
// stays, .5 disappears, and .30 loses its entry but was also found, so it remains under the box's
// own name, "Delta".
TEST_F(DeviceListTest, DeletesTheDevicesAtTheShownPositions) {
    struct Case {
        const char* what;
        int segment;
        std::set<int> positions;
        std::vector<std::pair<std::string, std::string>> shownAfter;
        std::vector<std::string> savedAfter;
    };
    startBox(2, "Beta");
    startBox(30, "Delta");
    const Case cases[] = {
        // All: .2 found only, .5 saved only, .7 saved only, .30 found and saved as "客厅".
        {"all: every kind of row",
         0,
         {0, 1, 3},
         {{hostOf(2), "Beta"}, {hostOf(7), "Seven"}, {hostOf(30), "Delta"}},
         {hostOf(7)}},
        // Saved: .5, .7, .30; position 0 is .5 here, not what it is in the other segment.
        {"saved: positions of the saved rows", 1, {0}, {{hostOf(7), "Seven"}, {hostOf(30), "客厅"}}, {hostOf(30), hostOf(7)}},
        // Both positions name the rows as they were before the first removal.
        {"saved: two rows at once", 1, {0, 2}, {{hostOf(7), "Seven"}}, {hostOf(7)}},
        {"positions out of range are ignored", 1, {-1, 3, 9}, {{hostOf(5), "Five"}, {hostOf(7), "Seven"}, {hostOf(30), "客厅"}},
         {hostOf(30), hostOf(5), hostOf(7)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The store outlives the cases, so each one begins by emptying it and saving the same
        // three entries.
        store_.clearAll();
        store_.save(TVDevice{hostOf(30), "客厅", std::chrono::system_clock::now()});
        store_.save(TVDevice{hostOf(5), "Five", std::nullopt});
        store_.save(TVDevice{hostOf(7), "Seven", std::nullopt});
        auto& list = makeList();
        scanAndWait(list);
        const auto scannedBefore = list.scanned();
        list.setSegment(c.segment);

        // All positions have to be turned into devices before anything is removed. With {0, 2} on
        // .5, .7 and .30, removing .5 first would leave two rows, position 2 would be past the end
        // and .30 would survive.
        list.deleteSaved(c.positions);

        // Both the view's own answer and the model are compared, since the model has to be brought
        // up to date after the removal.
        EXPECT_EQ(rowsOf(list.shownDevices()), c.shownAfter);
        EXPECT_EQ(rowsOf(*list.devices()), c.shownAfter);
        std::vector<std::string> saved;
        for (const auto& device : store_.devices()) saved.push_back(device.host);
        // The store keeps its own order, here the order of saving: .30, .5, .7. Sorting by address
        // is left to the list.
        EXPECT_EQ(saved, c.savedAfter);
        EXPECT_EQ(list.scanned(), scannedBefore) << "deleting does not touch the scan result";
    }
}

TEST_F(DeviceListTest, ManualEntrySavesACheckedAddressOnly) {
    // Whole seconds: the store holds a time as a later load reads it back.
    const std::chrono::system_clock::time_point earlier =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 1h);
    // An accepted address is trimmed, saved with itself as the name, and the field is emptied. A
    // refused one changes nothing in the store and stays in the field with a message. Blank input
    // is neither: the field keeps its blanks and no message appears.
    struct Case {
        const char* what;
        std::vector<TVDevice> savedBefore;
        QString typed;
        std::vector<TVDevice> savedAfter;
        QString fieldAfter;
        QString messageStart;  // empty: no message
    } cases[] = {
        {"blanks around the address", {}, QStringLiteral("  127.0.99.14 \t\n"), {{"127.0.99.14", "127.0.99.14", std::nullopt}}, QString(), QString()},
        {"with a port", {}, QStringLiteral("127.0.99.14:5556"), {{"127.0.99.14:5556", "127.0.99.14:5556", std::nullopt}}, QString(), QString()},
        {"only blanks", {}, QStringLiteral(" \t\n "), {}, QStringLiteral(" \t\n "), QString()},
        {"empty", {}, QString(), {}, QString(), QString()},
        {"a saved host is renamed and keeps its time",
         {{"127.0.99.14", "Old name", earlier}},
         QStringLiteral(" 127.0.99.14"),
         {{"127.0.99.14", "127.0.99.14", earlier}},
         QString(),
         QString()},
        {"not an address: refused with the reason, the text kept for correcting", {}, QStringLiteral("not an address"), {},
         QStringLiteral("not an address"), QStringLiteral("地址不对")},
        {"a port out of range", {}, QStringLiteral("127.0.99.14:70000"), {}, QStringLiteral("127.0.99.14:70000"),
         QStringLiteral("端口不对")},
        {"an address cut short", {}, QStringLiteral("192.168.1"), {}, QStringLiteral("192.168.1"), QStringLiteral("地址不对")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store_.clearAll();
        for (const auto& device : c.savedBefore) store_.save(device);
        auto& list = makeList();
        list.setShowingAddIP(true);
        list.setManualIP(c.typed);
        list.confirmManualEntry();
        // Compares whole devices, so the renamed host must still carry the time it had before.
        EXPECT_EQ(store_.devices(), c.savedAfter);
        EXPECT_EQ(list.manualIP(), c.fieldAfter);
        if (c.messageStart.isEmpty())
            EXPECT_EQ(list.storeMessage(), QString());
        else
            EXPECT_TRUE(list.storeMessage().startsWith(c.messageStart)) << list.storeMessage().toStdString();
        EXPECT_EQ(list.deviceScreen(), nullptr) << "manual entry opens nothing";
    }
}

// A save that fails is shown, not taken: the list keeps showing what is on disk.
TEST_F(DeviceListTest, AFailedSaveIsShownAndNothingIsTaken) {
    // Saved while the folder is still usable, so there is a row that the failing changes below
    // must leave alone.
    store_.save({"127.0.99.1", "Saved", std::nullopt});
    auto& list = makeList();
    // The settings folder handed to another user is no folder to keep state in.
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0) << "this case needs root (CI runs as root)";
    list.setManualIP(QStringLiteral("127.0.99.2"));
    list.confirmManualEntry();
    EXPECT_TRUE(list.storeMessage().startsWith(QStringLiteral("保存失败：不能用文件夹 "))) << list.storeMessage().toStdString();
    EXPECT_EQ(list.manualIP(), QStringLiteral("127.0.99.2")) << "kept for another try";
    // Deleting and clearing have to write as well, so both fail like the manual entry did, and the
    // row has to outlive all three attempts.
    list.deleteSaved(QList<int>{0});
    list.confirmClearAll();
    // The folder is handed back before the checks, because the retry at the end needs to write to
    // it.
    ASSERT_EQ(::chown(dir_.c_str(), ::geteuid(), ::getegid()), 0);
    EXPECT_EQ(rowsOf(*list.devices()), (std::vector<std::pair<std::string, std::string>>{{"127.0.99.1", "Saved"}}));
    // Three operations failed for the same reason, and the message must not grow with each of
    // them.
    EXPECT_EQ(list.storeMessage().count(QStringLiteral("保存失败")), 1) << "the same failure is told once";
    list.setStoreMessage(QString());
    // Nothing is typed again: the field still holds the refused address, so the retry succeeds
    // with it and the store ends with two devices.
    list.confirmManualEntry();
    EXPECT_EQ(list.storeMessage(), QString());
    EXPECT_EQ(store_.devices().size(), 2u);
}

TEST_F(DeviceListTest, ClearingDuringAScanEmptiesTheListUntilTheScanCompletes) {
    startBox(4, "Found later");
    store_.save(TVDevice{hostOf(8), "Saved", std::nullopt});
    store_.markConnected(TVDevice{hostOf(8), "Saved", std::nullopt});
    auto& list = makeList();
    // A first complete scan fills the scan result, so the clearing below has found rows as well as
    // saved ones to remove.
    scanAndWait(list);
    ASSERT_EQ(list.scanned().size(), 1u);
    ASSERT_TRUE(list.hasLastConnected());

    scanner_->hold();
    list.startScan();
    // No events are run between this call and the checks after it, so they see the list just as
    // clearing left it, before the held scan can deliver anything.
    list.confirmClearAll();
    EXPECT_TRUE(store_.devices().empty());
    EXPECT_FALSE(store_.lastConnectedHost().has_value());
    EXPECT_FALSE(list.hasLastConnected());
    EXPECT_TRUE(list.scanned().empty());
    EXPECT_TRUE(list.shownDevices().empty());
    EXPECT_TRUE(list.isScanning()) << "the running scan goes on";
    EXPECT_EQ(list.emptyRow(), DeviceListView::EmptyRow::Searching);

    scanner_->release();
    ASSERT_TRUE(waitUntil([&] { return !list.isScanning(); }, 30s)) << "waited for the held scan";
    // The box is found again and returns. No box runs at .8, so that row existed only through its
    // saved entry and stays away.
    EXPECT_EQ(rowsOf(list.shownDevices()), (std::vector<std::pair<std::string, std::string>>{{hostOf(4), "Found later"}}));
}

// A box saved under its typed address, or found as "Android TV", takes the model it tells on
// connecting, in the list and on its screen; a name the user gave stays.
TEST_F(DeviceListTest, ConnectingNamesABoxByItsModelUnlessTheUserNamedIt) {
    startBox(8, "Eight");
    startBox(9, "Nine");
    startBox(11, "Eleven", tvbox::AuthPolicy::accept);
    store_.save(TVDevice{hostOf(8), hostOf(8), std::nullopt});
    store_.save(TVDevice{hostOf(9), "书房", std::nullopt});
    auto& list = makeList();
    scanAndWait(list);

    // .8 is saved under its own address, which counts as having no name; .9 has a name from the
    // user; .11 is not saved and could not be identified by the scan.
    struct Case {
        int last;
        std::string nameBefore;
        std::string nameAfter;
    } cases[] = {
        {8, hostOf(8), "Eight"},
        {9, "书房", "书房"},
        {11, "Android TV", "Eleven"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last);
        // The row is looked up by host for each case, so the test does not depend on positions
        // staying the same after a connection. -1 stands for not found and is caught before it is
        // used as an index.
        int row = -1;
        for (int i = 0; i < list.devices()->count(); ++i)
            if (list.devices()->devices()[i].host == hostOf(c.last)) row = i;
        ASSERT_GE(row, 0);
        EXPECT_EQ(list.devices()->devices()[row].name, c.nameBefore);
        list.openDevice(row);
        auto* screen = list.deviceScreen();
        ASSERT_NE(screen, nullptr);
        // Opening a row only creates the screen; the connection begins when the screen appears.
        screen->appear();
        ASSERT_TRUE(waitUntil([&] { return screen->isConnected(); }, 30s)) << "waited for the connection";
        EXPECT_EQ(screen->name().toStdString(), c.nameAfter);
        std::optional<std::string> saved;
        for (const auto& device : store_.devices())
            if (device.host == hostOf(c.last)) saved = device.name;
        // If the host is not in the store, the optional stays empty and the check fails. For .11
        // this proves that connecting also saved the device, which was not in the store before.
        EXPECT_EQ(saved, c.nameAfter);
        list.closeDeviceScreen();
    }
    const std::vector<std::pair<std::string, std::string>> rows = {
        {hostOf(8), "Eight"}, {hostOf(9), "书房"}, {hostOf(11), "Eleven"}};
    // No new scan has run, so the new names must have reached the rows from the store.
    EXPECT_EQ(rowsOf(*list.devices()), rows);
}

// No box is started at .12: opening the screen needs only the remembered host, not an answer from
// the network.
TEST_F(DeviceListTest, OpensTheLastConnectedDeviceOnlyOnTheFirstAppearance) {
    store_.markConnected(TVDevice{hostOf(12), "Last one", std::nullopt});
    auto& list = makeList();
    std::vector<std::string> opened;
    // Connected before appear(), because the screen is opened inside that call and the signal
    // would otherwise be missed.
    QObject::connect(&list, &DeviceListView::deviceScreenOpened,
                     [&](device::DeviceDetailView* screen) { opened.push_back(screen->device().host); });

    list.appear();
    EXPECT_TRUE(list.didInitialScan());
    EXPECT_TRUE(list.isScanning()) << "a scan runs behind the opened screen";
    EXPECT_EQ(opened, std::vector<std::string>{hostOf(12)});
    EXPECT_TRUE(list.autoOpenLast());
    ASSERT_NE(list.deviceScreen(), nullptr);
    // The screen reports connecting from the moment it is created, although appear() has not been
    // called on it.
    EXPECT_TRUE(list.deviceScreen()->isConnecting()) << "the screen was only opened; it connects when shown";

    list.closeDeviceScreen();
    EXPECT_FALSE(list.autoOpenLast());
    EXPECT_EQ(list.deviceScreen(), nullptr);
    // The first scan has to be over before the second appearance; only then does isScanning()
    // being false show that no new one was started.
    ASSERT_TRUE(waitUntil([&] { return !list.isScanning(); }, 30s)) << "waited for the first scan";

    list.appear();  // back from the device screen
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_FALSE(list.isScanning());
    EXPECT_EQ(scanner_->started(), 1);
}

TEST_F(DeviceListTest, NothingOpensLaterWhenNothingWasConnectedAtTheFirstAppearance) {
    auto& list = makeList();
    int opened = 0;
    QObject::connect(&list, &DeviceListView::deviceScreenOpened, [&] { ++opened; });
    list.appear();
    // The one automatic opening is used up by the first appearance even when there was nothing to
    // open, so a device connected later cannot trigger it.
    EXPECT_TRUE(list.autoOpenedLast());
    EXPECT_FALSE(list.autoOpenLast());
    store_.markConnected(TVDevice{hostOf(12), "Connected later", std::nullopt});
    list.appear();
    EXPECT_EQ(opened, 0);

    // A tap still opens it, as any row does.
    list.openLastConnected();
    EXPECT_EQ(opened, 1);
    // A screen opened by hand is told apart from an automatic one, and the flag stays down.
    EXPECT_FALSE(list.autoOpenLast());
    // Lets the scan begun by the first appearance finish before TearDown() takes the list away.
    EXPECT_TRUE(waitUntil([&] { return !list.isScanning(); }, 30s)) << "waited for the first scan to end";
}

}  // namespace
}  // namespace kestro::ui::app
