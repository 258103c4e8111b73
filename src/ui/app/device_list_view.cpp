/*
 * Merges scan results with the store's saved devices into the rows on display, and manages the one
 * device screen opened from them. Store changes and changes to the scan or segment state lead to
 * refresh(), which rebuilds both models from store_ and scanned_ instead of patching them. A scan
 * runs on the executor and posts its result back through ui_, so scanned_ changes on the UI
 * thread. appear() starts the first scan and opens the last connected device, each at most once in
 * this object's life.
 */
#include "ui/app/device_list_view.h"

#include "platform/tasks.h"

#include <QQmlEngine>

#include <algorithm>
#include <map>

namespace kestro::ui::app {
namespace {

// std::map orders its std::string keys byte by byte, which is the plain text order the list
// wants (".10" before ".9").
std::vector<store::TVDevice> sortedByHost(std::map<std::string, store::TVDevice> byHost) {
    std::vector<store::TVDevice> devices;
    devices.reserve(byHost.size());
    // The map is a by-value parameter, so its devices can be moved out; the keys are const and
    // stay behind.
    for (auto& [host, device] : byHost) devices.push_back(std::move(device));
    return devices;
}

}  // namespace

DeviceListView::DeviceListView(store::DeviceStore& store, std::shared_ptr<DeviceScanning> scanner,
                               device::DeviceScreenContext screenContext, QObject* parent)
    : QObject(parent),
      store_(store),
      scanner_(std::move(scanner)),
      screenContext_(std::move(screenContext)),
      ui_(device::UiThreadHandle::create(this)) {
    // Replaces whatever store the given context carried, so device screens work on the same store
    // that the list observes.
    screenContext_.store = &store_;
    // The callback ignores which property changed, because refresh() reads everything from the
    // store again.
    storeSubscription_ = store_.subscribe([this](store::DeviceStore::Property) { refresh(); });
    // The relative times keep running while they are on screen.
    clock_.setInterval(1000);
    QObject::connect(&clock_, &QTimer::timeout, this, [this] { tick(); });
    refresh();
}

DeviceListView::~DeviceListView() {
    ui_->detach();
    // The subscription's callback captures this and fills the models, so it ends here, before any
    // member is destroyed.
    storeSubscription_.reset();
}

// ---- the lists ----------------------------------------------------------------------------------

std::vector<store::TVDevice> DeviceListView::allDevices() const {
    std::map<std::string, store::TVDevice> byHost;
    for (const auto& found : scanned_) byHost[found.host] = store::TVDevice{found.host, found.model, std::nullopt};
    for (const auto& saved : store_.devices()) byHost[saved.host] = saved;
    return sortedByHost(std::move(byHost));
}

std::vector<store::TVDevice> DeviceListView::shownDevices() const {
    if (segment_ == 0) return allDevices();
    auto saved = store_.devices();
    // Sorts a copy, so the store keeps its own order. The byte-wise comparison matches the map
    // order of allDevices(), and switching segments does not reorder the saved rows.
    std::stable_sort(saved.begin(), saved.end(), [](const auto& a, const auto& b) { return a.host < b.host; });
    return saved;
}

void DeviceListView::refresh() {
    devicesModel_.setDevices(shownDevices());
    std::vector<store::TVDevice> last;
    if (auto device = store_.lastConnected()) last.push_back(std::move(*device));
    // hasLastConnected() counts the model's rows, so it has to be read before and after the model
    // is replaced to notice a change.
    const bool hadLast = hasLastConnected();
    lastConnectedModel_.setDevices(std::move(last));
    if (hadLast != hasLastConnected()) emit hasLastConnectedChanged();

    // Rows win over a running scan: Searching appears only while the list is empty.
    EmptyRow row = devicesModel_.count() > 0 ? EmptyRow::None
                   : isScanning_             ? EmptyRow::Searching
                                             : EmptyRow::NothingFound;
    if (row != emptyRow_) {
        emptyRow_ = row;
        emit emptyRowChanged();
    }

    const bool timesShown = devicesModel_.hasTimes() || lastConnectedModel_.hasTimes();
    if (timesShown && !clock_.isActive()) {
        // The timer first fires a second after it starts, so the models get the current time at
        // once. A clock that is already running is left alone, as restarting it on every refresh
        // would keep postponing its next tick.
        tick();
        clock_.start();
    } else if (!timesShown) {
        clock_.stop();
    }
}

void DeviceListView::tick() {
    auto now = std::chrono::system_clock::now();
    devicesModel_.setNow(now);
    lastConnectedModel_.setNow(now);
}

// ---- scanning -----------------------------------------------------------------------------------

void DeviceListView::startScan() {
    if (isScanning_) return;
    setIsScanning(true);
    // The completion keeps its own shared copies of the UI handle and the scanner, so both outlive
    // this object if the scan does. Only the posted step touches members.
    auto ui = ui_;
    auto scanner = scanner_;
    platform::spawn(screenContext_.executor, scanner->scan(),
                    [this, ui, scanner](std::exception_ptr error, std::vector<discovery::ScannedDevice> found) {
                        // A scan never fails; should one end with an error all the same, it found nothing.
                        if (error) found.clear();
                        ui->post([this, found = std::move(found)]() mutable { applyScanResult(std::move(found)); });
                    });
}

void DeviceListView::applyScanResult(std::vector<discovery::ScannedDevice> found) {
    scanned_ = std::move(found);
    // The new rows must be in place before scanning is switched off. In the other order, the
    // refresh inside setIsScanning() would still see the old scanned_, and an empty list would
    // briefly show NothingFound although boxes had arrived.
    refresh();
    setIsScanning(false);
}

// ---- editing ------------------------------------------------------------------------------------

void DeviceListView::deleteSaved(const std::set<int>& positions) {
    // Every position is resolved before anything is removed: each removal changes the rows.
    const auto shown = shownDevices();
    std::vector<store::TVDevice> chosen;
    for (int position : positions)
        if (position >= 0 && position < static_cast<int>(shown.size())) chosen.push_back(shown[position]);
    // This changes the store alone. A box that is also in scanned_ stays in the merged list as a
    // discovered row.
    for (const auto& device : chosen) store_.remove(device);
}

void DeviceListView::deleteSaved(const QList<int>& positions) {
    // The set drops repeated rows: 3, 1, 3 becomes 1, 3.
    deleteSaved(std::set<int>(positions.begin(), positions.end()));
}

void DeviceListView::confirmManualEntry() {
    const QString host = manualIP_.trimmed();
    // Input of nothing but spaces counts as empty; it is neither saved nor cleared from the field.
    if (host.isEmpty()) return;
    setManualIP(QString());
    const std::string text = host.toStdString();
    // Nothing is known about the box yet, so the typed text also fills the field that holds the
    // model for scanned boxes.
    store_.save(store::TVDevice{text, text, std::nullopt});
}

void DeviceListView::confirmClearAll() {
    store_.clearAll();
    // Without this, the merge would bring the discovered boxes straight back. No signal follows a
    // change to scanned_, hence the explicit refresh. A scan still running fills the list again
    // when it ends.
    scanned_.clear();
    refresh();
}

// ---- navigation ---------------------------------------------------------------------------------

void DeviceListView::appear() {
    if (!didInitialScan_) {
        didInitialScan_ = true;
        emit didInitialScanChanged();
        startScan();
    }
    if (autoOpenedLast_) return;
    // Set even when there is no last device, so a box connected later in this run is not opened
    // automatically on return to the list.
    autoOpenedLast_ = true;
    emit autoOpenedLastChanged();
    if (auto last = store_.lastConnected()) {
        setAutoOpenLast(true);
        openScreen(*last, true);
    }
}

void DeviceListView::openDevice(int position) {
    // Uses the model's rows rather than a new merge, so the position means the row on display.
    const auto& rows = devicesModel_.devices();
    if (position < 0 || position >= static_cast<int>(rows.size())) return;
    openScreen(rows[position], false);
}

void DeviceListView::openLastConnected() {
    if (auto last = store_.lastConnected()) openScreen(*last, false);
}

void DeviceListView::openScreen(const store::TVDevice& device, bool automatic) {
    // One device screen at a time: the window shows it on top of the list.
    if (deviceScreen_) closeDeviceScreen();
    // The screen closed before is gone from the window by now (its page may still have been
    // sliding out while it closed).
    if (closedScreen_) closedScreen_->deleteLater();
    // The list is the parent, so a screen still open or waiting in closedScreen_ is deleted with
    // it at the latest. The automatic flag is set after the old screen was closed, because closing
    // resets it.
    deviceScreen_ = new device::DeviceDetailView(device, screenContext_, this);
    deviceScreenIsAutomatic_ = automatic;
    emit deviceScreenChanged();
    emit deviceScreenOpened(deviceScreen_);
}

void DeviceListView::closeDeviceScreen() {
    if (!deviceScreen_) return;
    auto screen = deviceScreen_;
    // Cleared before disappear() runs, so a nested call to this method returns at the check above.
    // The object itself lives on in closedScreen_.
    deviceScreen_ = nullptr;
    screen->disappear();
    closedScreen_ = screen;
    if (deviceScreenIsAutomatic_) setAutoOpenLast(false);
    deviceScreenIsAutomatic_ = false;
    emit deviceScreenChanged();
}

// ---- setters ------------------------------------------------------------------------------------

void DeviceListView::setIsScanning(bool value) {
    if (isScanning_ == value) return;
    isScanning_ = value;
    emit isScanningChanged();
    // The empty row depends on isScanning_, so it has to be worked out again.
    refresh();
}

void DeviceListView::setSegment(int segment) {
    // Any value other than 1 means the merged list: 7 becomes 0.
    segment = segment == 1 ? 1 : 0;
    if (segment_ == segment) return;
    segment_ = segment;
    emit segmentChanged();
    refresh();
}

void DeviceListView::setAutoOpenLast(bool value) {
    if (autoOpenLast_ == value) return;
    autoOpenLast_ = value;
    emit autoOpenLastChanged();
}

void DeviceListView::setShowingAddIP(bool value) {
    if (showingAddIP_ == value) return;
    showingAddIP_ = value;
    emit showingAddIPChanged();
}

void DeviceListView::setManualIP(const QString& value) {
    if (manualIP_ == value) return;
    manualIP_ = value;
    emit manualIPChanged();
}

void DeviceListView::setShowingAbout(bool value) {
    if (showingAbout_ == value) return;
    showingAbout_ = value;
    emit showingAboutChanged();
}

void DeviceListView::setShowingClearConfirm(bool value) {
    if (showingClearConfirm_ == value) return;
    showingClearConfirm_ = value;
    emit showingClearConfirmChanged();
}

void registerAppQmlTypes() {
    // QML can use these types and their enums by name but cannot create instances.
    qmlRegisterUncreatableType<DeviceListView>("Kestro.App", 1, 0, "DeviceListView",
                                               QStringLiteral("the application creates the device list"));
    qmlRegisterUncreatableType<DeviceListModel>("Kestro.App", 1, 0, "DeviceListModel",
                                                QStringLiteral("the device list owns its models"));
}

}  // namespace kestro::ui::app
