#include "platform/durations.h"

#include <atomic>
#include <memory>
#include <vector>

namespace kestro::platform {
namespace {
std::shared_ptr<const Durations>& current() {
    static auto value = std::make_shared<const Durations>();
    return value;
}
}  // namespace

const Durations& durations() { return *std::atomic_load(&current()); }

void setDurationsForTesting(const Durations& shortened) {
    // The old value stays alive: callers may hold references into it for the life of the process.
    static std::vector<std::shared_ptr<const Durations>> retired;
    retired.push_back(std::atomic_load(&current()));
    std::atomic_store(&current(), std::make_shared<const Durations>(shortened));
}

}  // namespace kestro::platform
