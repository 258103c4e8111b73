#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kestro::platform {

struct Notification {
    std::string name;
    const void* object = nullptr;  // the sender, for identity comparison only
};

// Name-based in-process notifications. Observers run on the posting thread, outside any lock
// of the centre; an observer may unsubscribe (itself or others) while a post is running.
class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;

    // Unsubscribes when destroyed.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                reset();
                center_ = std::move(other.center_);
                id_ = other.id_;
            }
            return *this;
        }
        ~Subscription() { reset(); }
        void reset();

    private:
        friend class NotificationCenter;
        Subscription(std::weak_ptr<NotificationCenter*> center, uint64_t id) : center_(std::move(center)), id_(id) {}
        std::weak_ptr<NotificationCenter*> center_;
        uint64_t id_ = 0;
    };

    NotificationCenter();
    ~NotificationCenter();
    static NotificationCenter& defaultCenter();

    [[nodiscard]] Subscription subscribe(std::string name, Observer observer);
    void post(const std::string& name, const void* object);

private:
    void unsubscribe(uint64_t id);
    std::mutex mutex_;
    uint64_t nextId_ = 1;
    std::map<uint64_t, std::pair<std::string, std::shared_ptr<Observer>>> observers_;
    std::shared_ptr<NotificationCenter*> alive_;
};

}  // namespace kestro::platform
