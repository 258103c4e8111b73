#pragma once

#include "discovery/device_scanner.h"
#include "store/device_store.h"
#include "store/tv_device.h"
#include "ui/app/device_list_model.h"
#include "ui/app/device_scanning.h"
#include "ui/app/network_choice_view.h"
#include "ui/app/scan_network.h"
#include "ui/device/device_detail_view.h"
#include "ui/device/ui_thread.h"

#include <QList>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>
#include <set>
#include <vector>

namespace kestro::ui::app {

// The first screen: the boxes that the latest scan found merged with the saved ones, the last
// connected box, the manual entry, deletion, clearing and the device screen that a tap opens.
// Every member runs on the UI thread; the scan runs on the network thread and hands its result
// back before any state changes.
class DeviceListView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the application creates the device list")
    Q_PROPERTY(bool isScanning READ isScanning NOTIFY isScanningChanged)
    Q_PROPERTY(int segment READ segment WRITE setSegment NOTIFY segmentChanged)
    Q_PROPERTY(bool didInitialScan READ didInitialScan NOTIFY didInitialScanChanged)
    Q_PROPERTY(bool autoOpenedLast READ autoOpenedLast NOTIFY autoOpenedLastChanged)
    Q_PROPERTY(bool autoOpenLast READ autoOpenLast NOTIFY autoOpenLastChanged)
    Q_PROPERTY(bool showingAddIP READ showingAddIP WRITE setShowingAddIP NOTIFY showingAddIPChanged)
    Q_PROPERTY(QString manualIP READ manualIP WRITE setManualIP NOTIFY manualIPChanged)
    Q_PROPERTY(bool showingAbout READ showingAbout WRITE setShowingAbout NOTIFY showingAboutChanged)
    // The client key's two fingerprints for the About dialog, our own short one and the one a TV
    // shows when it asks to allow the key; read anew each time the dialog opens.
    Q_PROPERTY(QString aboutKeyText READ aboutKeyText NOTIFY showingAboutChanged)
    Q_PROPERTY(bool showingClearConfirm READ showingClearConfirm WRITE setShowingClearConfirm NOTIFY showingClearConfirmChanged)
    // The rows of the device section (shownDevices) and of the "最后一次连接" section (none or one).
    Q_PROPERTY(kestro::ui::app::DeviceListModel* devices READ devices CONSTANT)
    Q_PROPERTY(kestro::ui::app::DeviceListModel* lastConnected READ lastConnectedModel CONSTANT)
    Q_PROPERTY(bool hasLastConnected READ hasLastConnected NOTIFY hasLastConnectedChanged)
    Q_PROPERTY(EmptyRow emptyRow READ emptyRow NOTIFY emptyRowChanged)
    Q_PROPERTY(kestro::ui::device::DeviceDetailView* deviceScreen READ deviceScreen NOTIFY deviceScreenChanged)
    // What went wrong with the saved state (a save that failed, an address that cannot be right, a
    // damaged file put aside), for an alert; empty when there is nothing to tell. Cleared by the alert.
    Q_PROPERTY(QString storeMessage READ storeMessage WRITE setStoreMessage NOTIFY storeMessageChanged)
    // Which network to scan, where the list has to ask; null when the scanner's own network is used.
    Q_PROPERTY(kestro::ui::app::NetworkChoiceView* networkChoice READ networkChoice CONSTANT)

public:
    // What the device section shows in place of rows when it has none.
    enum class EmptyRow { None, Searching, NothingFound };
    Q_ENUM(EmptyRow)

    // Without `network`, every scan covers the scanner's own network.
    DeviceListView(store::DeviceStore& store, std::shared_ptr<DeviceScanning> scanner,
                   device::DeviceScreenContext screenContext, std::shared_ptr<ScanNetwork> network = nullptr,
                   QObject* parent = nullptr);
    ~DeviceListView() override;

    // Discovered and saved devices merged (a saved entry wins over a discovered one with the same
    // host) and sorted by address (numerically; names after addresses).
    std::vector<store::TVDevice> allDevices() const;
    // The device section's rows for the current segment: everything, or the saved devices only.
    std::vector<store::TVDevice> shownDevices() const;

    // Starts a scan unless one is running, or asks for a network where there is none to scan. Each
    // box joins `scanned` as soon as it was identified; the scan's result then replaces `scanned`.
    Q_INVOKABLE void startScan();
    // Removes the devices at these rows of the device section from the store. Rows that are not
    // shown are ignored.
    void deleteSaved(const std::set<int>& positions);
    Q_INVOKABLE void deleteSaved(const QList<int>& positions);
    // "连接" in the manual IP dialog: saves the trimmed address, connects nothing. An address that
    // cannot be right is not saved: storeMessage says why and the typed text stays for correcting.
    Q_INVOKABLE void confirmManualEntry();
    // "清空" in the clear-all confirmation.
    Q_INVOKABLE void confirmClearAll();
    // The screen came on display (at start and on every return from a device screen).
    Q_INVOKABLE void appear();

    // Opens the device screen for a row of the device section, or for the last connected device.
    Q_INVOKABLE void openDevice(int position);
    Q_INVOKABLE void openLastConnected();
    // The device screen's back action: the screen goes away and closes its connection.
    Q_INVOKABLE void closeDeviceScreen();

    const std::vector<discovery::ScannedDevice>& scanned() const { return scanned_; }
    bool isScanning() const { return isScanning_; }
    int segment() const { return segment_; }
    void setSegment(int segment);
    bool didInitialScan() const { return didInitialScan_; }
    bool autoOpenedLast() const { return autoOpenedLast_; }
    bool autoOpenLast() const { return autoOpenLast_; }
    bool showingAddIP() const { return showingAddIP_; }
    void setShowingAddIP(bool value);
    QString manualIP() const { return manualIP_; }
    void setManualIP(const QString& value);
    bool showingAbout() const { return showingAbout_; }
    QString aboutKeyText() const;
    void setShowingAbout(bool value);
    bool showingClearConfirm() const { return showingClearConfirm_; }
    void setShowingClearConfirm(bool value);
    DeviceListModel* devices() { return &devicesModel_; }
    DeviceListModel* lastConnectedModel() { return &lastConnectedModel_; }
    bool hasLastConnected() const { return lastConnectedModel_.count() > 0; }
    EmptyRow emptyRow() const { return emptyRow_; }
    device::DeviceDetailView* deviceScreen() const { return deviceScreen_; }
    QString storeMessage() const { return storeMessage_; }
    void setStoreMessage(const QString& value);
    // Adds a line to storeMessage (the store's notices, a failed save elsewhere in the app).
    void tellAboutStore(const QString& text);
    // Reads the saved devices again (another process may have changed them).
    Q_INVOKABLE void reloadSaved();
    NetworkChoiceView* networkChoice() const { return networkChoice_.get(); }
    // The hosts of listed boxes that asked the scan for authentication.
    std::set<std::string> needingAuthorization() const;

signals:
    void isScanningChanged();
    void segmentChanged();
    void didInitialScanChanged();
    void autoOpenedLastChanged();
    void autoOpenLastChanged();
    void showingAddIPChanged();
    void manualIPChanged();
    void showingAboutChanged();
    void showingClearConfirmChanged();
    void hasLastConnectedChanged();
    void emptyRowChanged();
    void deviceScreenChanged();
    void storeMessageChanged();
    // A device screen was opened; the window shows it on top of the list.
    void deviceScreenOpened(kestro::ui::device::DeviceDetailView* screen);

private:
    void applyScanResult(std::vector<discovery::ScannedDevice> found);
    void applyFound(discovery::ScannedDevice found);
    void openScreen(const store::TVDevice& device, bool automatic);
    void refresh();
    void tick();
    void setIsScanning(bool value);
    void setAutoOpenLast(bool value);

    store::DeviceStore& store_;
    std::shared_ptr<DeviceScanning> scanner_;
    device::DeviceScreenContext screenContext_;

    std::vector<discovery::ScannedDevice> scanned_;
    std::unique_ptr<NetworkChoiceView> networkChoice_;
    bool isScanning_ = false;
    int segment_ = 0;
    bool didInitialScan_ = false;
    bool autoOpenedLast_ = false;
    bool autoOpenLast_ = false;
    bool showingAddIP_ = false;
    QString manualIP_;
    bool showingAbout_ = false;
    bool showingClearConfirm_ = false;
    QString storeMessage_;

    DeviceListModel devicesModel_;
    DeviceListModel lastConnectedModel_;
    EmptyRow emptyRow_ = EmptyRow::NothingFound;
    QPointer<device::DeviceDetailView> deviceScreen_;
    bool deviceScreenIsAutomatic_ = false;
    // The last closed screen, kept until the next one opens so that its page can finish leaving.
    QPointer<device::DeviceDetailView> closedScreen_;
    QTimer clock_;

    std::shared_ptr<device::UiThreadHandle> ui_;
    store::DeviceStore::Subscription storeSubscription_;
};

// Makes sure the module Kestro.App (the device list's C++ types and pages) is linked in; see
// registerRemoteQmlTypes().
void registerAppQmlTypes();

}  // namespace kestro::ui::app
