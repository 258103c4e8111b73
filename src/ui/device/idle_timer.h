#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace kestro::ui::device {

// Keeps the display from going idle (the screensaver or the screen lock) while a long operation
// that the user watches runs. On a Linux desktop this asks the session's screensaver service
// (org.freedesktop.ScreenSaver) for an inhibition; where there is no session bus or no such
// service, disabling the idle timer has no effect. Used on the UI thread only.
class IdleTimer {
public:
    virtual ~IdleTimer() = default;

    // The instance the application uses.
    static IdleTimer& shared();

    // True keeps the display awake until it is set back to false.
    virtual void setIdleTimerDisabled(bool disabled) = 0;
    virtual bool isIdleTimerDisabled() const = 0;
};

// The desktop's idle timer: an inhibition of the session's screensaver while disabled.
std::unique_ptr<IdleTimer> makeDesktopIdleTimer();

}  // namespace kestro::ui::device
