#include "platform/task_scope.h"

namespace kestro::platform {

TaskScope::TaskScope(asio::any_io_executor executor) : state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
}

void TaskScope::spawn(asio::awaitable<void> work) {
    auto state = state_;
    uint64_t id = state->nextId++;
    // The completion may run before spawn() returns (never inline, but the entry is made first in
    // any case), and it holds the state, not the scope, so a scope that is gone is harmless.
    state->tasks[id] = {};
    Task task = platform::spawn(state->executor, std::move(work), [state, id](std::exception_ptr) {
        state->tasks.erase(id);
        if (!state->tasks.empty()) return;
        auto joiners = std::move(state->joiners);
        state->joiners.clear();
        for (auto& joiner : joiners) joiner->succeed();
    });
    if (auto it = state->tasks.find(id); it != state->tasks.end()) it->second = task;
    if (state->cancelled) task.cancel();
}

void TaskScope::cancelAll() {
    state_->cancelled = true;
    for (auto& [id, task] : state_->tasks) task.cancel();
}

asio::awaitable<void> TaskScope::join() {
    auto state = state_;
    while (!state->tasks.empty()) {
        auto joiner = OneShot<void>::make();
        state->joiners.push_back(joiner);
        co_await joiner->wait();
    }
}

}  // namespace kestro::platform
