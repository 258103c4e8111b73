#pragma once

#include <QGuiApplication>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QWindow>

namespace kestro::ui::device {

// Whether the application is in the background, as a desktop shows it: every window it watches is
// minimized or hidden, or Qt reports the whole application hidden or suspended.
//
// Keyboard focus is not part of it. Measured with Qt 6.4 on xcb (Xvfb, with and without openbox):
// focus moving to another window gives only ApplicationInactive; minimizing gives the window the
// Minimized visibility (and then ApplicationInactive, as the focus goes); hiding gives Hidden; Qt
// never reports ApplicationHidden or ApplicationSuspended there. On Wayland (weston 10, headless)
// a minimize request comes back as Minimized and at once Windowed again, since xdg-shell tells a
// client nothing about minimizing; only hiding is seen. The phase is therefore worked out on the
// turn after a change, so such a flip within one turn changes nothing.
class DesktopScenePhase : public QObject {
    Q_OBJECT

public:
    // The instance the application uses.
    static DesktopScenePhase& shared();

    // Adds one of the application's main windows; a window that is destroyed drops out.
    void watch(QWindow* window);
    // True once a window is watched; until then the desktop has not been described.
    bool isWatching() const;
    bool isBackground() const { return background_; }

    // The rule itself: background when Qt says hidden or suspended, or when there are windows and
    // each of them is minimized or hidden.
    static bool isBackground(Qt::ApplicationState state, const QList<QWindow::Visibility>& windows);

signals:
    void backgroundChanged(bool background);

private:
    void scheduleUpdate();
    void update();

    QList<QPointer<QWindow>> windows_;
    bool background_ = false;
    bool updateScheduled_ = false;
    bool connectedToApplication_ = false;
};

}  // namespace kestro::ui::device
