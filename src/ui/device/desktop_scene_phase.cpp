/*
 * Reduces the application state and the visibility of the watched windows to one background flag
 * and announces its flips. Visibility, destruction and application-state signals all lead to
 * scheduleUpdate(), which gathers a burst of them into one queued update() that works the flag out
 * afresh.
 */
#include "ui/device/desktop_scene_phase.h"

#include <QTimer>

namespace kestro::ui::device {

DesktopScenePhase& DesktopScenePhase::shared() {
    static DesktopScenePhase phase;
    return phase;
}

bool DesktopScenePhase::isBackground(Qt::ApplicationState state, const QList<QWindow::Visibility>& windows) {
    if (state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended) return true;
    // Without this an empty list would pass through the loop and count as background.
    if (windows.isEmpty()) return false;
    for (auto visibility : windows)
        if (visibility != QWindow::Minimized && visibility != QWindow::Hidden) return false;
    return true;
}

void DesktopScenePhase::watch(QWindow* window) {
    if (!window || windows_.contains(window)) return;
    windows_.append(window);
    connect(window, &QWindow::visibilityChanged, this, &DesktopScenePhase::scheduleUpdate);
    connect(window, &QObject::destroyed, this, &DesktopScenePhase::scheduleUpdate);
    if (!connectedToApplication_ && qGuiApp) {
        connectedToApplication_ = true;
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &DesktopScenePhase::scheduleUpdate);
    }
    scheduleUpdate();
}

bool DesktopScenePhase::isWatching() const {
    for (const auto& window : windows_)
        if (window) return true;
    return false;
}

void DesktopScenePhase::scheduleUpdate() {
    if (updateScheduled_) return;
    updateScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before update(), so that a change arriving from a backgroundChanged handler
        // queues another pass instead of being dropped.
        updateScheduled_ = false;
        update();
    });
}

void DesktopScenePhase::update() {
    // Destroyed windows are null QPointers by now and must go before the loop dereferences the
    // list.
    windows_.removeAll(nullptr);
    QList<QWindow::Visibility> visibilities;
    for (const auto& window : windows_) visibilities.append(window->visibility());
    const bool background =
        isBackground(qGuiApp ? qGuiApp->applicationState() : Qt::ApplicationActive, visibilities);
    if (background == background_) return;
    background_ = background;
    emit backgroundChanged(background_);
}

}  // namespace kestro::ui::device
