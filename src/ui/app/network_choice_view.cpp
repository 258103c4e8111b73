/*
 * Turns a missing scan target into a question and the user's answer back into a scan. target()
 * passes on the network's answer, or refills the offered list and raises asking; choose() and
 * choosePrefix() store the pick in the shared ScanNetwork and finish in done(), whose chosen()
 * signal tells the listener that target() can be asked again.
 */
#include "ui/app/network_choice_view.h"

#include <QVariantMap>

namespace kestro::ui::app {

NetworkChoiceView::NetworkChoiceView(std::shared_ptr<ScanNetwork> network, QObject* parent)
    : QObject(parent), network_(std::move(network)) {}

std::optional<ScanRequest> NetworkChoiceView::target() {
    auto target = network_->target();
    if (target) {
        setAsking(false);
        return target;
    }
    // Read again at every ask: an interface may have come up since.
    options_ = network_->options();
    QVariantList networks;
    for (const auto& option : options_) {
        QVariantMap entry;
        entry.insert(QStringLiteral("label"),
                     QString::fromStdString(option.interfaceName + "  " + option.prefix + ".x"));
        entry.insert(QStringLiteral("interfaceName"), QString::fromStdString(option.interfaceName));
        entry.insert(QStringLiteral("prefix"), QString::fromStdString(option.prefix));
        networks.push_back(entry);
    }
    if (networks != networks_) {
        networks_ = std::move(networks);
        emit networksChanged();
    }
    setAsking(true);
    return std::nullopt;
}

void NetworkChoiceView::choose(int index) {
    // Rows and options_ are filled in the same order, so a row's index picks its own entry; an
    // index outside the last list, such as -1, changes nothing.
    if (index < 0 || index >= static_cast<int>(options_.size())) return;
    network_->chooseInterface(options_[index].interfaceName);
    done();
}

void NetworkChoiceView::choosePrefix(const QString& text) {
    if (!network_->choosePrefix(text.trimmed().toStdString())) {
        setPrefixError(QString::fromUtf8(kBadPrefixText));
        return;
    }
    done();
}

void NetworkChoiceView::done() {
    // The question is closed before chosen() goes out: a listener that calls target() at once may
    // raise asking again, and that must stand.
    setPrefixError(QString());
    setAsking(false);
    emit chosen();
}

void NetworkChoiceView::setAsking(bool value) {
    if (asking_ == value) return;
    asking_ = value;
    emit askingChanged();
}

void NetworkChoiceView::setPrefixError(const QString& text) {
    if (prefixError_ == text) return;
    prefixError_ = text;
    emit prefixErrorChanged();
}

}  // namespace kestro::ui::app
