#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace kestro::ui::device {

// Hands work from any thread (the network thread, above all) to the thread of one UI object.
// The object detaches the handle first thing in its destructor: work posted after that is
// dropped, and work still queued when the object goes is dropped by Qt with the object's events.
// So a completion that outlives its screen never touches a destroyed view model.
class UiThreadHandle {
public:
    static std::shared_ptr<UiThreadHandle> create(QObject* target);

    // Runs `work` later on the target's thread, while the target exists.
    void post(std::function<void()> work);
    void detach();

    explicit UiThreadHandle(QObject* target) : target_(target) {}

private:
    std::mutex mutex_;
    QObject* target_;
};

}  // namespace kestro::ui::device
