#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kestro::ui::device {

using BackgroundTaskIdentifier = uint64_t;
inline constexpr BackgroundTaskIdentifier kInvalidBackgroundTask = 0;

// The platform's background tasks: a request to keep running for a while after the application
// left the foreground, with a handler that runs when the allowed time is over. A Linux desktop
// does not suspend applications in the background, so here a task is only a record that is begun
// and ended; it expires when expire() says so. Used on the UI thread only.
class BackgroundTasks {
public:
    // The instance the application uses.
    static BackgroundTasks& shared();

    BackgroundTaskIdentifier beginBackgroundTask(std::string name, std::function<void()> expirationHandler);
    void endBackgroundTask(BackgroundTaskIdentifier identifier);

    // What the system does when a task's time runs out: runs its expiration handler. The task
    // stays begun until the handler (or anyone) ends it.
    void expire(BackgroundTaskIdentifier identifier);

    size_t activeCount() const { return active_.size(); }
    bool isActive(BackgroundTaskIdentifier identifier) const { return active_.count(identifier) != 0; }
    // Name of an active task, empty for an identifier that is not active.
    std::string nameOf(BackgroundTaskIdentifier identifier) const;

private:
    struct Task {
        std::string name;
        std::function<void()> expirationHandler;
    };
    BackgroundTaskIdentifier nextIdentifier_ = 1;
    std::map<BackgroundTaskIdentifier, Task> active_;
};

// Holds at most one background task: its identifier is invalid exactly when it holds none.
class BackgroundTaskHolder : public std::enable_shared_from_this<BackgroundTaskHolder> {
    struct Private {};

public:
    static std::shared_ptr<BackgroundTaskHolder> create(BackgroundTasks& tasks = BackgroundTasks::shared());
    BackgroundTaskHolder(Private, BackgroundTasks& tasks) : tasks_(tasks) {}

    // Begins a task named "kestro" unless one is held.
    void begin();
    // Ends the held task, if any.
    void end();

    BackgroundTaskIdentifier id() const { return id_; }

private:
    BackgroundTasks& tasks_;
    BackgroundTaskIdentifier id_ = kInvalidBackgroundTask;
};

}  // namespace kestro::ui::device
