#include "cli/transfer_slots.h"

#include "platform/runtime.h"
#include "platform/tasks.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>

namespace kestro::cli {
namespace {

asio::awaitable<void> take(std::shared_ptr<TransferSlots> slots, std::shared_ptr<std::vector<std::string>> log,
                           std::string name) {
    const bool granted = co_await slots->acquire();
    log->push_back(name + (granted ? " granted" : " refused"));
}

// Runs on the network thread; every step is posted, so the waiting acquirers are suspended when
// the next step looks.
asio::awaitable<std::vector<std::string>> scenario() {
    auto executor = co_await asio::this_coro::executor;
    auto slots = std::make_shared<TransferSlots>(2);
    auto log = std::make_shared<std::vector<std::string>>();
    platform::TaskGroup<void> group(executor);
    for (const char* name : {"a", "b", "c", "d"}) {
        group.add(take(slots, log, name));
        co_await asio::post(executor, asio::use_awaitable);
    }
    log->push_back("in use " + std::to_string(slots->inUse()));
    slots->release();  // goes to c, the first that waited
    co_await asio::post(executor, asio::use_awaitable);
    log->push_back("in use " + std::to_string(slots->inUse()));
    slots->stop();  // d gives up
    co_await group.waitAll();
    group.add(take(slots, log, "e"));
    co_await group.waitAll();
    co_return *log;
}

TEST(TransferSlotsTest, AtMostTheLimitInTheOrderTheyAsked) {
    platform::Runtime runtime;
    EXPECT_EQ(runtime.runSync(scenario()), (std::vector<std::string>{"a granted", "b granted", "in use 2", "c granted",
                                                                     "in use 2", "d refused", "e refused"}));
}

}  // namespace
}  // namespace kestro::cli
