/*
 * Keeps observers in a map by id and calls those whose name matches a post. A post collects its
 * targets under the lock and calls them without it, so observers may call back into the centre.
 */
#include "platform/notification_center.h"

#include <vector>

namespace kestro::platform {

// Subscriptions hold this pointer weakly, so resetting one after the centre is gone does nothing.
NotificationCenter::NotificationCenter() : alive_(std::make_shared<NotificationCenter*>(this)) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::Subscription NotificationCenter::subscribe(std::string name, Observer observer) {
    std::lock_guard lock(mutex_);
    uint64_t id = nextId_++;
    observers_.emplace(id, std::make_pair(std::move(name), std::make_shared<Observer>(std::move(observer))));
    return Subscription(alive_, id);
}

void NotificationCenter::post(const std::string& name, const void* object) {
    std::vector<std::pair<uint64_t, std::shared_ptr<Observer>>> targets;
    {
        std::lock_guard lock(mutex_);
        // Ids only grow, so observers run in the order they subscribed; one added during the post
        // waits for the next.
        for (auto& [id, entry] : observers_)
            if (entry.first == name) targets.emplace_back(id, entry.second);
    }
    Notification note{name, object};
    for (auto& [id, observer] : targets) {
        bool stillSubscribed;
        {
            std::lock_guard lock(mutex_);
            // An earlier observer may have unsubscribed this one since the targets were collected.
            stillSubscribed = observers_.count(id) != 0;
        }
        if (stillSubscribed) (*observer)(note);
    }
}

void NotificationCenter::unsubscribe(uint64_t id) {
    std::shared_ptr<Observer> dropped;  // destroyed after the lock is released
    {
        std::lock_guard lock(mutex_);
        auto it = observers_.find(id);
        if (it == observers_.end()) return;
        // Destroying an observer can run destructors that unsubscribe others, which would deadlock
        // on mutex_ if it were held.
        dropped = std::move(it->second.second);
        observers_.erase(it);
    }
}

void NotificationCenter::Subscription::reset() {
    if (auto center = center_.lock()) (*center)->unsubscribe(id_);
    center_.reset();
}

}  // namespace kestro::platform
