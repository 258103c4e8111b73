#pragma once

// Shared by the UI tests: a Qt event loop that tests can wait on, a collector of Qt warnings and
// temporary folders.

#include <QCoreApplication>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QThread>

#include "../../support/temp_dir.h"

#include <chrono>
#include <functional>
#include <mutex>

namespace kestro::ui::testing {

// Runs the Qt event loop until `condition` holds or `limit` passes; true when it held.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Runs the Qt event loop for a while, for checks that something does NOT happen.
inline void runEventsFor(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

// The first visible item named `name` in the visual tree below `root`. Popups and list delegates
// live in that tree, not among the window's QObject children.
inline QQuickItem* findVisibleItem(QQuickItem* root, const QString& name) {
    for (QQuickItem* child : root->childItems()) {
        if (child->objectName() == name && child->isVisible()) return child;
        if (auto* found = findVisibleItem(child, name)) return found;
    }
    return nullptr;
}

// Collects every warning (and worse) that Qt and QML report while it exists.
class QtWarningCollector {
public:
    QtWarningCollector() {
        std::lock_guard lock(mutex());
        current() = this;
        previous_ = qInstallMessageHandler(&QtWarningCollector::handle);
    }
    ~QtWarningCollector() {
        std::lock_guard lock(mutex());
        qInstallMessageHandler(previous_);
        current() = nullptr;
    }
    QtWarningCollector(const QtWarningCollector&) = delete;
    QtWarningCollector& operator=(const QtWarningCollector&) = delete;

    QStringList warnings() const {
        std::lock_guard lock(mutex());
        return warnings_;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        std::lock_guard lock(mutex());
        if (auto* self = current(); self && type != QtDebugMsg && type != QtInfoMsg) self->warnings_.push_back(message);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static QtWarningCollector*& current() {
        static QtWarningCollector* collector = nullptr;
        return collector;
    }
    QtMessageHandler previous_ = nullptr;
    QStringList warnings_;
};

using kestro::testing::makeTempDir;

}  // namespace kestro::ui::testing
