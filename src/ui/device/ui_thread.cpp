#include "ui/device/ui_thread.h"

#include <QMetaObject>

namespace kestro::ui::device {

std::shared_ptr<UiThreadHandle> UiThreadHandle::create(QObject* target) {
    return std::make_shared<UiThreadHandle>(target);
}

void UiThreadHandle::post(std::function<void()> work) {
    // The lock keeps the target from being detached (and then destroyed) while the call is queued;
    // once queued, Qt discards it if the target is destroyed before it runs.
    std::lock_guard lock(mutex_);
    if (!target_) return;
    QMetaObject::invokeMethod(target_, std::move(work), Qt::QueuedConnection);
}

void UiThreadHandle::detach() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
}

}  // namespace kestro::ui::device
