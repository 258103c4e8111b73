/*
 * Turns a yes/no wish to keep the display awake into an inhibition held at the session bus's
 * screensaver service. Switching it on sends an asynchronous request whose answer brings a cookie;
 * switching it off, or destroying the timer, sends that cookie back. Since the answer can arrive
 * after the wish has changed, a generation number and a shared flag decide whether the cookie is
 * kept or returned at once.
 */
#include "ui/device/idle_timer.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <optional>

namespace kestro::ui::device {
namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kInterface = "org.freedesktop.ScreenSaver";

class DesktopIdleTimer final : public IdleTimer {
public:
    DesktopIdleTimer() = default;
    DesktopIdleTimer(const DesktopIdleTimer&) = delete;
    DesktopIdleTimer& operator=(const DesktopIdleTimer&) = delete;
    ~DesktopIdleTimer() override {
        *alive_ = false;
        release();
    }

    void setIdleTimerDisabled(bool disabled) override {
        // Repeating the current value must stop here: a second inhibition would overwrite the
        // stored cookie, and the first could then no longer be released.
        if (disabled == disabled_) return;
        disabled_ = disabled;
        ++generation_;
        if (disabled) inhibit();
        else release();
    }
    // Reports what was last asked for, so it is true even when no service was there to inhibit.
    bool isIdleTimerDisabled() const override { return disabled_; }

private:
    static std::optional<QDBusConnection> sessionBus() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected() || !bus.interface()) return std::nullopt;
        if (!bus.interface()->isServiceRegistered(QString::fromUtf8(kService)).value()) return std::nullopt;
        return bus;
    }

    void inhibit() {
        auto bus = sessionBus();
        if (!bus) return;
        QDBusMessage call = QDBusMessage::createMethodCall(QString::fromUtf8(kService), QString::fromUtf8(kPath),
                                                           QString::fromUtf8(kInterface), QStringLiteral("Inhibit"));
        call << QStringLiteral("Kestro") << QStringLiteral("正在安装 APK");
        // The answer comes later; by then the install may already be over (a newer generation),
        // and the cookie it brings is handed straight back.
        auto* watcher = new QDBusPendingCallWatcher(bus->asyncCall(call));
        const uint64_t generation = generation_;
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                         [this, generation, alive = alive_](QDBusPendingCallWatcher* finished) {
                             finished->deleteLater();
                             QDBusPendingReply<uint> reply = *finished;
                             if (reply.isError()) return;
                             // On, off, on in quick succession makes generations 1, 2 and 3: the
                             // answer to request 1 is returned because 1 != 3, and the answer to
                             // request 3 is kept. The flag is tested first, since `generation_`
                             // may not be read once the timer is gone; `unInhibit` is static and
                             // needs no object.
                             if (!*alive || generation != generation_) {
                                 unInhibit(reply.value());
                                 return;
                             }
                             cookie_ = reply.value();
                         });
    }

    void release() {
        // Empty while an answer is still pending; the answer's handler then returns the cookie
        // itself.
        if (cookie_) unInhibit(*cookie_);
        cookie_.reset();
    }

    static void unInhibit(uint cookie) {
        auto bus = sessionBus();
        if (!bus) return;
        QDBusMessage call = QDBusMessage::createMethodCall(QString::fromUtf8(kService), QString::fromUtf8(kPath),
                                                           QString::fromUtf8(kInterface), QStringLiteral("UnInhibit"));
        call << cookie;
        // Sent without waiting for a reply, so a slow service does not hold up the caller here.
        bus->call(call, QDBus::NoBlock);
    }

    bool disabled_ = false;
    uint64_t generation_ = 0;
    std::optional<uint> cookie_;
    // Pending answers check this before they touch the timer, which may be gone by then.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

IdleTimer& IdleTimer::shared() {
    static std::unique_ptr<IdleTimer> timer = makeDesktopIdleTimer();
    return *timer;
}

std::unique_ptr<IdleTimer> makeDesktopIdleTimer() { return std::make_unique<DesktopIdleTimer>(); }

}  // namespace kestro::ui::device
