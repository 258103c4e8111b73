/*
 * Keeps a table of begun tasks, and a holder that has at most one entry in it. The holder
 * registers a handler that calls its own end(), so expire() on its task both erases the entry and
 * resets the holder's identifier.
 */
#include "ui/device/background_task.h"

namespace kestro::ui::device {

BackgroundTasks& BackgroundTasks::shared() {
    static BackgroundTasks tasks;
    return tasks;
}

BackgroundTaskIdentifier BackgroundTasks::beginBackgroundTask(std::string name, std::function<void()> expirationHandler) {
    // Identifiers count up from 1, which leaves 0 to mean no task.
    BackgroundTaskIdentifier identifier = nextIdentifier_++;
    active_.emplace(identifier, Task{std::move(name), std::move(expirationHandler)});
    return identifier;
}

// An unknown identifier erases nothing, so ending a task twice has no further effect.
void BackgroundTasks::endBackgroundTask(BackgroundTaskIdentifier identifier) { active_.erase(identifier); }

void BackgroundTasks::expire(BackgroundTaskIdentifier identifier) {
    auto it = active_.find(identifier);
    if (it == active_.end()) return;
    // The handler usually ends the task, which erases the entry it lives in.
    auto handler = it->second.expirationHandler;
    if (handler) handler();
}

std::string BackgroundTasks::nameOf(BackgroundTaskIdentifier identifier) const {
    auto it = active_.find(identifier);
    return it == active_.end() ? std::string() : it->second.name;
}

std::shared_ptr<BackgroundTaskHolder> BackgroundTaskHolder::create(BackgroundTasks& tasks) {
    return std::make_shared<BackgroundTaskHolder>(Private{}, tasks);
}

void BackgroundTaskHolder::begin() {
    if (id_ != kInvalidBackgroundTask) return;
    // The stored handler must not keep the holder alive, so it holds it weakly; weak_from_this()
    // needs the shared owner that create() provides.
    std::weak_ptr<BackgroundTaskHolder> weak = weak_from_this();
    id_ = tasks_.beginBackgroundTask("kestro", [weak] {
        if (auto holder = weak.lock()) holder->end();
    });
}

void BackgroundTaskHolder::end() {
    if (id_ == kInvalidBackgroundTask) return;
    tasks_.endBackgroundTask(id_);
    id_ = kInvalidBackgroundTask;
}

}  // namespace kestro::ui::device
