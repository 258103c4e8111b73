#include "ui/app/device_list_view.h"

#include "platform/durations.h"
#include "platform/runtime.h"
#include "ui/link/adb_device_link.h"

#include "box_network_fixture.h"
#include "ui/device/ui_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kestro::store {
void PrintTo(const TVDevice& device, std::ostream* out) {
    *out << "{" << device.host << ", \"" << device.name << "\"" << (device.lastConnected ? ", time" : "") << "}";
}
}  // namespace kestro::store

namespace kestro::ui::app {
namespace {
using namespace std::chrono_literals;
using store::TVDevice;
using ui::testing::waitUntil;

platform::Durations listDurations() {
    platform::Durations durations;
    durations.probeConnect = 0.5;
    durations.handshakeScan = 2;
    return durations;
}

// The device list against virtual boxes on a loopback /24 of the test's own, scanned for real.
class DeviceListTest : public testing::BoxNetworkFixture {
protected:
    DeviceListTest()
        : BoxNetworkFixture("kestro-device-list", listDurations()),
          store_(platform::Settings(dir_ / "defaults.json")) {}

    void TearDown() override {
        list_.reset();
        BoxNetworkFixture::TearDown();
        runtime_.stop();
    }

    DeviceListView& makeList() {
        device::DeviceScreenContext context;
        context.executor = runtime_.executor();
        context.links = link::adbDeviceLinks(runtime_.executor(), key_);
        context.backgroundTasks = &backgroundTasks_;
        list_ = std::make_unique<DeviceListView>(store_, scanner_, context);
        return *list_;
    }

    void scanAndWait(DeviceListView& list) {
        list.startScan();
        ASSERT_TRUE(waitUntil([&] { return !list.isScanning(); }, 30s)) << "waited for the scan to complete";
    }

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
    std::unique_ptr<DeviceListView> list_;
};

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
    EXPECT_EQ(shown, QStringLiteral("<b>") + QString(40, QChar(0x7535)));
    // Characters are counted, not bytes or UTF-16 units: nothing is split in the middle.
    std::string faces;
    for (int i = 0; i < 70; ++i) faces += "\U0001F600";
    QString cut = DeviceListModel::shownName(faces);
    EXPECT_EQ(cut.toUcs4().size(), DeviceListModel::kMaxShownNameLength + 1);
    EXPECT_TRUE(cut.endsWith(QChar(0x2026)));

    DeviceListModel model;
    model.setDevices({TVDevice{"10.0.0.2", huge, std::nullopt}});
    EXPECT_EQ(model.data(model.index(0), DeviceListModel::NameRole).toString().size(), 65);
}

// About names the key as the TV's prompt shows it, beside our own short fingerprint.
TEST_F(DeviceListTest, AboutShowsBothFingerprintsOfTheKey) {
    device::DeviceScreenContext context;
    context.executor = runtime_.executor();
    context.keyFingerprint = [] { return std::string("0badf00d"); };
    context.tvKeyFingerprint = [] { return std::string("92:DE:D6:1F:40:17:DE:4E:FE:C7:47:20:5F:39:09:AF"); };
    DeviceListView list(store_, scanner_, context);
    EXPECT_EQ(list.aboutKeyText().toStdString(),
              "钥匙指纹：0badf00d\n电视上显示的指纹：92:DE:D6:1F:40:17:DE:4E:FE:C7:47:20:5F:39:09:AF");
}

TEST_F(DeviceListTest, MergesFoundAndSavedDevicesSortedAsText) {
    const auto earlier = std::chrono::system_clock::now() - 3h;
    startBox(10, "Alpha");
    startBox(2, "Beta");
    startBox(9, "Gamma");
    startBox(30, "Delta");
    store_.save(TVDevice{hostOf(30), "客厅", earlier});  // also found: the saved entry wins
    store_.save(TVDevice{hostOf(5), "Saved only", std::nullopt});
    store_.markConnected(TVDevice{hostOf(30), "客厅", std::nullopt});

    auto& list = makeList();
    scanAndWait(list);

    EXPECT_EQ(list.scanned().size(), 4u);
    const std::vector<std::pair<std::string, std::string>> all = {
        {hostOf(10), "Alpha"},  // ".10" before ".2" and ".9": text order, not numbers
        {hostOf(2), "Beta"},
        {hostOf(30), "客厅"},
        {hostOf(5), "Saved only"},
        {hostOf(9), "Gamma"},
    };
    EXPECT_EQ(rowsOf(list.allDevices()), all);
    EXPECT_EQ(rowsOf(*list.devices()), all);
    auto merged = list.allDevices();
    EXPECT_TRUE(merged[2].lastConnected.has_value()) << "the saved entry keeps its time";
    EXPECT_FALSE(merged[0].lastConnected.has_value()) << "a found box has no time";

    // The relative time is shown for the saved entry that has one, and for no other row.
    auto& model = *list.devices();
    EXPECT_TRUE(model.data(model.index(2), DeviceListModel::HasLastConnectedRole).toBool());
    EXPECT_FALSE(model.data(model.index(2), DeviceListModel::LastConnectedTextRole).toString().isEmpty());
    EXPECT_FALSE(model.data(model.index(0), DeviceListModel::HasLastConnectedRole).toBool());

    // The last connected device is in its own section and stays in the device section too.
    EXPECT_TRUE(list.hasLastConnected());
    EXPECT_EQ(rowsOf(*list.lastConnectedModel()), (std::vector<std::pair<std::string, std::string>>{{hostOf(30), "客厅"}}));

    list.setSegment(1);
    const std::vector<std::pair<std::string, std::string>> saved = {{hostOf(30), "客厅"}, {hostOf(5), "Saved only"}};
    EXPECT_EQ(rowsOf(list.shownDevices()), saved);
    EXPECT_EQ(rowsOf(*list.devices()), saved);
}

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
    ui::testing::runEventsFor(200ms);
    EXPECT_EQ(scanner_->started(), 1);
    scanner_->release();
    ASSERT_TRUE(waitUntil([&] { return !list.isScanning(); }, 30s)) << "waited for the scan to complete";
    EXPECT_EQ(list.emptyRow(), DeviceListView::EmptyRow::None);

    // Only found boxes, none saved: the saved segment is empty, and says why.
    list.setSegment(1);
    EXPECT_EQ(list.emptyRow(), DeviceListView::EmptyRow::NothingFound);
    scanner_->hold();
    list.startScan();
    EXPECT_EQ(list.emptyRow(), DeviceListView::EmptyRow::Searching);
    scanner_->release();
    ASSERT_TRUE(waitUntil([&] { return !list.isScanning(); }, 30s)) << "waited for the second scan";
    EXPECT_EQ(list.emptyRow(), DeviceListView::EmptyRow::NothingFound);
}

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
        // All: .2 found only, .30 found and saved as "客厅", .5 saved only, .7 saved only.
        {"all: every kind of row",
         0,
         {0, 1, 2},
         {{hostOf(2), "Beta"}, {hostOf(30), "Delta"}, {hostOf(7), "Seven"}},
         {hostOf(7)}},
        // Saved: .30, .5, .7; position 1 is .5 here, not what it is in the other segment.
        {"saved: positions of the saved rows", 1, {1}, {{hostOf(30), "客厅"}, {hostOf(7), "Seven"}}, {hostOf(30), hostOf(7)}},
        // Both positions name the rows as they were before the first removal.
        {"saved: two rows at once", 1, {0, 1}, {{hostOf(7), "Seven"}}, {hostOf(7)}},
        {"positions out of range are ignored", 1, {-1, 3, 9}, {{hostOf(30), "客厅"}, {hostOf(5), "Five"}, {hostOf(7), "Seven"}},
         {hostOf(30), hostOf(5), hostOf(7)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store_.clearAll();
        store_.save(TVDevice{hostOf(30), "客厅", std::chrono::system_clock::now()});
        store_.save(TVDevice{hostOf(5), "Five", std::nullopt});
        store_.save(TVDevice{hostOf(7), "Seven", std::nullopt});
        auto& list = makeList();
        scanAndWait(list);
        const auto scannedBefore = list.scanned();
        list.setSegment(c.segment);

        list.deleteSaved(c.positions);

        EXPECT_EQ(rowsOf(list.shownDevices()), c.shownAfter);
        EXPECT_EQ(rowsOf(*list.devices()), c.shownAfter);
        std::vector<std::string> saved;
        for (const auto& device : store_.devices()) saved.push_back(device.host);
        EXPECT_EQ(saved, c.savedAfter);
        EXPECT_EQ(list.scanned(), scannedBefore) << "deleting does not touch the scan result";
    }
}

TEST_F(DeviceListTest, ManualEntrySavesTheTrimmedAddressOnly) {
    const auto earlier = std::chrono::system_clock::now() - 1h;
    struct Case {
        const char* what;
        std::vector<TVDevice> savedBefore;
        QString typed;
        std::vector<TVDevice> savedAfter;
        QString fieldAfter;
    } cases[] = {
        {"blanks around the address", {}, QStringLiteral("  127.0.99.14 \t\n"), {{"127.0.99.14", "127.0.99.14", std::nullopt}}, QString()},
        {"only blanks", {}, QStringLiteral(" \t\n "), {}, QStringLiteral(" \t\n ")},
        {"empty", {}, QString(), {}, QString()},
        {"a saved host is renamed and keeps its time",
         {{"127.0.99.14", "Old name", earlier}},
         QStringLiteral(" 127.0.99.14"),
         {{"127.0.99.14", "127.0.99.14", earlier}},
         QString()},
        {"no check of the text", {}, QStringLiteral("not an address"), {{"not an address", "not an address", std::nullopt}}, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store_.clearAll();
        for (const auto& device : c.savedBefore) store_.save(device);
        auto& list = makeList();
        list.setShowingAddIP(true);
        list.setManualIP(c.typed);
        list.confirmManualEntry();
        EXPECT_EQ(store_.devices(), c.savedAfter);
        EXPECT_EQ(list.manualIP(), c.fieldAfter);
        EXPECT_EQ(list.deviceScreen(), nullptr) << "manual entry opens nothing";
    }
}

TEST_F(DeviceListTest, ClearingDuringAScanEmptiesTheListUntilTheScanCompletes) {
    startBox(4, "Found later");
    store_.save(TVDevice{hostOf(8), "Saved", std::nullopt});
    store_.markConnected(TVDevice{hostOf(8), "Saved", std::nullopt});
    auto& list = makeList();
    scanAndWait(list);
    ASSERT_EQ(list.scanned().size(), 1u);
    ASSERT_TRUE(list.hasLastConnected());

    scanner_->hold();
    list.startScan();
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
    EXPECT_EQ(rowsOf(list.shownDevices()), (std::vector<std::pair<std::string, std::string>>{{hostOf(4), "Found later"}}));
}

TEST_F(DeviceListTest, OpensTheLastConnectedDeviceOnlyOnTheFirstAppearance) {
    store_.markConnected(TVDevice{hostOf(12), "Last one", std::nullopt});
    auto& list = makeList();
    std::vector<std::string> opened;
    QObject::connect(&list, &DeviceListView::deviceScreenOpened,
                     [&](device::DeviceDetailView* screen) { opened.push_back(screen->device().host); });

    list.appear();
    EXPECT_TRUE(list.didInitialScan());
    EXPECT_TRUE(list.isScanning()) << "a scan runs behind the opened screen";
    EXPECT_EQ(opened, std::vector<std::string>{hostOf(12)});
    EXPECT_TRUE(list.autoOpenLast());
    ASSERT_NE(list.deviceScreen(), nullptr);
    EXPECT_TRUE(list.deviceScreen()->isConnecting()) << "the screen was only opened; it connects when shown";

    list.closeDeviceScreen();
    EXPECT_FALSE(list.autoOpenLast());
    EXPECT_EQ(list.deviceScreen(), nullptr);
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
    EXPECT_TRUE(list.autoOpenedLast());
    EXPECT_FALSE(list.autoOpenLast());
    store_.markConnected(TVDevice{hostOf(12), "Connected later", std::nullopt});
    list.appear();
    EXPECT_EQ(opened, 0);

    // A tap still opens it, as any row does.
    list.openLastConnected();
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(list.autoOpenLast());
    EXPECT_TRUE(waitUntil([&] { return !list.isScanning(); }, 30s)) << "waited for the first scan to end";
}

}  // namespace
}  // namespace kestro::ui::app
