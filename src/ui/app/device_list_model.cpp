#include "ui/app/device_list_model.h"

#include "ui/app/relative_time.h"
#include "ui/device/device_text.h"

namespace kestro::ui::app {

DeviceListModel::DeviceListModel(QObject* parent)
    : QAbstractListModel(parent), now_(std::chrono::system_clock::now()) {}

void DeviceListModel::setDevices(std::vector<store::TVDevice> devices, std::set<std::string> needingAuthorization) {
    if (devices == devices_ && needingAuthorization == needingAuthorization_) return;
    const int before = count();
    // A reset rather than finer moves: the lists are short and change only on a scan result or a
    // change of the store, never while the user drags a row.
    beginResetModel();
    devices_ = std::move(devices);
    needingAuthorization_ = std::move(needingAuthorization);
    endResetModel();
    if (count() != before) emit countChanged();
}

void DeviceListModel::setNow(std::chrono::system_clock::time_point now) {
    now_ = now;
    for (int row = 0; row < count(); ++row) {
        if (!devices_[row].lastConnected) continue;
        auto at = index(row);
        emit dataChanged(at, at, {LastConnectedTextRole});
    }
}

bool DeviceListModel::hasTimes() const {
    for (const auto& device : devices_)
        if (device.lastConnected) return true;
    return false;
}

int DeviceListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

// A name as the list shows it: a box chooses its own model text, and a hostile one may send
// kilobytes of it, or marks that make it read backwards; it is shown as every box's text is.
QString DeviceListModel::shownName(const std::string& name) {
    return device::shownDeviceText(name, device::DeviceTextPlace::name);
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const auto& device = devices_[index.row()];
    switch (role) {
        case HostRole: return QString::fromStdString(device.host);
        case NameRole: return shownName(device.name);
        case HasLastConnectedRole: return device.lastConnected.has_value();
        case LastConnectedTextRole:
            return device.lastConnected ? relativeTimeText(*device.lastConnected, now_) : QString();
        case NoteRole:
            return needingAuthorization_.count(device.host) ? QString::fromUtf8(kNeedsAuthorizationNote) : QString();
        default: return {};
    }
}

QHash<int, QByteArray> DeviceListModel::roleNames() const {
    return {
        {HostRole, "host"},
        {NameRole, "name"},
        {HasLastConnectedRole, "hasLastConnected"},
        {LastConnectedTextRole, "lastConnectedText"},
        {NoteRole, "note"},
    };
}

}  // namespace kestro::ui::app
