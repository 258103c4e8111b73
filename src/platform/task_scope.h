#pragma once

#include "platform/oneshot.h"
#include "platform/tasks.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace kestro::platform {

// The tasks that belong to one owner: started with spawn(), cancelled together with cancelAll(),
// and joined with join(), which returns once every one of them has ended. An owner that joins its
// scope before it lets go knows that nothing it started is still suspended somewhere, holding it.
// Used on its executor's thread only.
class TaskScope {
public:
    explicit TaskScope(asio::any_io_executor executor);
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    // Starts `work` as a task of the scope. After cancelAll() new work is cancelled as it starts.
    void spawn(asio::awaitable<void> work);
    // Marks every task cancelled (see Task::cancel); tasks end as their waits react.
    void cancelAll();
    // Waits until no task of the scope is running, including tasks that the tasks start meanwhile.
    asio::awaitable<void> join();
    size_t running() const { return state_->tasks.size(); }

private:
    struct State {
        asio::any_io_executor executor;
        std::map<uint64_t, Task> tasks;
        uint64_t nextId = 0;
        bool cancelled = false;
        std::vector<std::shared_ptr<OneShot<void>>> joiners;
    };
    std::shared_ptr<State> state_;
};

}  // namespace kestro::platform
