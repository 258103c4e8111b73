#pragma once

#include "store/tv_device.h"
#include "ui/device/device_text.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace kestro::ui::app {

// The rows of one section of the device list, for QML. The view model decides which devices are
// listed; this only presents them, with the last-connected time as a relative text that follows
// setNow().
class DeviceListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the device list owns its models")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        HostRole = Qt::UserRole + 1,
        NameRole,
        HasLastConnectedRole,
        LastConnectedTextRole,
        // Beside a box that asked the scan for authentication: connecting will ask the TV.
        NoteRole,
    };
    Q_ENUM(Role)

    explicit DeviceListModel(QObject* parent = nullptr);

    // `needingAuthorization`: the hosts whose rows say that connecting will ask the TV to allow the key.
    void setDevices(std::vector<store::TVDevice> devices, std::set<std::string> needingAuthorization = {});
    const std::vector<store::TVDevice>& devices() const { return devices_; }
    // The time the relative texts are measured against; rows with a time are told they changed.
    void setNow(std::chrono::system_clock::time_point now);
    bool hasTimes() const;

    int count() const { return static_cast<int>(devices_.size()); }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    static constexpr int kMaxShownNameLength = static_cast<int>(device::kMaxShownNameCharacters);
    // The name of a row, as the app shows a box's text (device::shownDeviceText).
    static QString shownName(const std::string& name);
    static constexpr const char* kNeedsAuthorizationNote = "连接时要在电视上点“允许”";

signals:
    void countChanged();

private:
    std::vector<store::TVDevice> devices_;
    std::set<std::string> needingAuthorization_;
    std::chrono::system_clock::time_point now_;
};

}  // namespace kestro::ui::app
