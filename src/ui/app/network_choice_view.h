#pragma once

#include "ui/app/scan_network.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace kestro::ui::app {

// The list's question "which network?", asked where the machine has no wireless network and none
// was named or chosen before: the machine's networks to pick from, and a prefix to type. UI thread
// only.
class NetworkChoiceView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the device list owns its network choice")
    // Whether the list asks (no network can be scanned without asking).
    Q_PROPERTY(bool asking READ asking NOTIFY askingChanged)
    // The networks offered, each {label: "eth0  192.168.5.x", interfaceName, prefix}.
    Q_PROPERTY(QVariantList networks READ networks NOTIFY networksChanged)
    Q_PROPERTY(QString prefixError READ prefixError NOTIFY prefixErrorChanged)
    Q_PROPERTY(QString message READ message CONSTANT)

public:
    static constexpr const char* kNoWirelessText =
        "没有找到无线网络。有线网络要选中后才会扫描，请选择要扫描的网络：";
    static constexpr const char* kBadPrefixText = "网段要写成前三段，例如 192.168.1";

    explicit NetworkChoiceView(std::shared_ptr<ScanNetwork> network, QObject* parent = nullptr);

    // The network the next scan covers; when there is none, the view starts asking.
    std::optional<ScanRequest> target();

    // The user picks a listed network, or types a prefix; either is remembered, the question goes
    // and chosen() asks for a scan. A typed text that is no prefix only sets prefixError.
    Q_INVOKABLE void choose(int index);
    Q_INVOKABLE void choosePrefix(const QString& text);

    bool asking() const { return asking_; }
    QVariantList networks() const { return networks_; }
    QString prefixError() const { return prefixError_; }
    QString message() const { return QString::fromUtf8(kNoWirelessText); }

signals:
    void askingChanged();
    void networksChanged();
    void prefixErrorChanged();
    void chosen();

private:
    void setAsking(bool value);
    void setPrefixError(const QString& text);
    void done();

    std::shared_ptr<ScanNetwork> network_;
    std::vector<NetworkOption> options_;
    bool asking_ = false;
    QVariantList networks_;
    QString prefixError_;
};

}  // namespace kestro::ui::app
