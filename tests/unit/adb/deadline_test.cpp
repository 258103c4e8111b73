/*
 * Checks withTimeout, which runs an operation against a deadline, and TimeoutRace, in which the
 * first result to arrive wins. Some operations wait on a OneShot that only the test or the timeout
 * callback completes, so the test decides when they end. Flags are held by shared pointers because
 * a losing operation can run on after its caller has returned. The cancellation tests spawn a
 * task, wait for a flag that shows how far it has come, cancel it and read the outcome from a
 * promise.
 */
#include "adb/deadline.h"

#include "../../support/eventually.h"
#include "../../support/test_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <thread>

namespace kestro::adb {
namespace {
using namespace std::chrono_literals;
using platform::OneShot;

asio::awaitable<int> after(double seconds, int value) {
    co_await platform::sleepFor(seconds);
    co_return value;
}

asio::awaitable<int> failAtOnce() {
    throw ADBError::connectionFailed("boom");
    // Never reached, but it makes the function a coroutine, so the error is thrown when the
    // operation is awaited and not when it is created.
    co_return 0;
}

// An operation that waits on a handle that only the test (or onTimeout) completes, like the
// connection's waits, and records when it really ended.
asio::awaitable<int> waitOn(std::shared_ptr<OneShot<int>> handle, std::shared_ptr<std::atomic<bool>> ended) {
    // The flag is set only after this wait returns, so it stays false while the operation is
    // suspended.
    int value = co_await handle->wait();
    *ended = true;
    co_return value;
}

class DeadlineTest : public ::testing::Test {
protected:
    platform::Runtime runtime;
    std::atomic<int> timeouts{0};
    // Counts in the fixture, so a test can check both that the callback ran and that it ran only
    // once.
    std::function<void()> countTimeouts() {
        return [this] { ++timeouts; };
    }
};

TEST_F(DeadlineTest, ValueBeforeDeadline) {
    auto start = std::chrono::steady_clock::now();
    int value = testing::runOn(runtime, withTimeout<int>(5, countTimeouts(), [] { return after(0.05, 7); }));
    EXPECT_EQ(value, 7);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // An operation that finishes in time must leave the callback uncalled.
    EXPECT_EQ(timeouts, 0);
}

TEST_F(DeadlineTest, TimeoutCancelsTheOperationAndCallsOnTimeoutOnce) {
    auto handle = OneShot<int>::make();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    try {
        testing::runOn(runtime, withTimeout<int>(0.05, [&, handle] {
            ++timeouts;
            // The operation now ends with 1, but the deadline has already won, so the caller still
            // gets the timeout error.
            handle->succeed(1);  // unblocks the operation, as the connection's callbacks do
        }, [handle, ended] { return waitOn(handle, ended); }));
        FAIL() << "no timeout";
    } catch (const ADBError& e) {
        EXPECT_EQ(e.kind(), ADBError::Kind::timeout);
        EXPECT_EQ(e.errorDescription(), "操作超时");
    }
    // The caller may get its error before the operation has finished, so this has to be waited
    // for.
    EXPECT_TRUE(testing::eventually([&] { return ended->load(); }, 5s, "the losing operation to run to its end"));
    EXPECT_EQ(timeouts, 1);
}

TEST_F(DeadlineTest, ImmediateFailurePassesThrough) {
    try {
        testing::runOn(runtime, withTimeout<int>(5, countTimeouts(), [] { return failAtOnce(); }));
        FAIL();
    } catch (const ADBError& e) {
        EXPECT_EQ(e.kind(), ADBError::Kind::connectionFailed);
    }
    EXPECT_EQ(timeouts, 0);
}

TEST_F(DeadlineTest, ResultBeforeTheHandleIsStoredWaitsInPending) {
    TimeoutRace<int> race;
    // finish() tells the caller whether it won: 42 is kept, and the timeout that comes second is
    // refused.
    EXPECT_TRUE(race.finish(42));
    EXPECT_FALSE(race.finish(std::make_exception_ptr(ADBError::timeout())));
    auto handle = OneShot<int>::make();
    // The result is already there, so storing the handle must complete it at once; otherwise the
    // wait below would never end.
    race.setContinuation(handle);
    EXPECT_EQ(testing::runOn(runtime, handle->wait()), 42);
}

// `waiting` is set as the operation starts, in the same turn of the network thread in which the
// caller then suspends: a cancellation handed over after it finds the caller waiting.
asio::awaitable<int> cancelledCaller(std::shared_ptr<OneShot<int>> handle, std::shared_ptr<std::atomic<bool>> ended,
                                     std::shared_ptr<std::atomic<bool>> waiting, std::function<void()> onTimeout) {
    std::function<asio::awaitable<int>()> operation = [handle, ended, waiting] {
        *waiting = true;
        return waitOn(handle, ended);
    };
    // The deadline is twice the 5 seconds the test waits for an outcome, so a callback seen there
    // comes from the cancellation, not from the clock.
    co_return co_await withTimeout<int>(10, onTimeout, std::move(operation));
}

TEST_F(DeadlineTest, CancellingTheCallerEndsTheWait) {
    auto handle = OneShot<int>::make();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    std::promise<std::exception_ptr> outcome;
    auto task = platform::spawn(runtime.executor(), cancelledCaller(handle, ended, waiting, countTimeouts()),
                                [&](std::exception_ptr e, int) { outcome.set_value(e); });
    ASSERT_TRUE(testing::eventually([&] { return waiting->load(); }, 5s, "the operation to start"));
    task.cancel();
    auto future = outcome.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << "cancelled caller was not resumed";
    EXPECT_TRUE(platform::isCancellation(future.get()));
    // Cancelling the caller runs the timeout callback too, which gives it the chance to unblock
    // the operation.
    EXPECT_EQ(timeouts, 1);
    // This callback only counts and nobody has completed the handle, so the operation is still
    // waiting although its caller has gone.
    EXPECT_FALSE(*ended);
    handle->succeed(3);  // the operation may still end later, unobserved
}

asio::awaitable<int> markStarted(std::shared_ptr<std::atomic<bool>> started) {
    *started = true;
    co_return 5;
}

// `sleeping` is set in the turn in which the task then suspends in its sleep.
asio::awaitable<int> cancelledThenTimeout(std::shared_ptr<std::atomic<bool>> sleeping,
                                          std::shared_ptr<std::atomic<bool>> started, std::function<void()> onTimeout) {
    *sleeping = true;
    // Swallows the cancellation so that the task carries on while marked cancelled. The next step
    // comes after the handler because co_await is not allowed inside one.
    try {
        co_await platform::sleepFor(10);
    } catch (...) {
    }
    // The task is marked cancelled now; the race must be decided by that at once.
    std::function<asio::awaitable<int>()> operation = [started] { return markStarted(started); };
    co_return co_await withTimeout<int>(10, onTimeout, std::move(operation));
}

TEST_F(DeadlineTest, CallerCancelledOnEntryStillStartsTheOperation) {
    auto sleeping = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    std::promise<std::exception_ptr> outcome;
    auto task = platform::spawn(runtime.executor(), cancelledThenTimeout(sleeping, started, countTimeouts()),
                                [&](std::exception_ptr e, int) { outcome.set_value(e); });
    ASSERT_TRUE(testing::eventually([&] { return sleeping->load(); }, 5s, "the task to begin its sleep"));
    task.cancel();
    auto future = outcome.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    // The operation would return 5 at once, yet the caller gets the cancellation.
    EXPECT_TRUE(platform::isCancellation(future.get()));
    EXPECT_EQ(timeouts, 1);
    // The operation may start only after the caller has its outcome, so the flag is waited for.
    EXPECT_TRUE(testing::eventually([&] { return started->load(); }, 5s, "the operation to start"));
}

TEST_F(DeadlineTest, SimultaneousFinishHasExactlyOneWinner) {
    // One round may not bring the two threads close enough together; 200 give the collision many
    // chances.
    for (int round = 0; round < 200; ++round) {
        TimeoutRace<int> race;
        auto handle = OneShot<int>::make();
        race.setContinuation(handle);
        std::atomic<int> winners{0};
        std::thread a([&] { winners += race.finish(1); });
        std::thread b([&] { winners += race.finish(std::make_exception_ptr(ADBError::timeout())); });
        a.join();
        b.join();
        // Two winners would complete the handle twice, and none would leave the caller waiting for
        // ever.
        ASSERT_EQ(winners, 1);
    }
}

TEST_F(DeadlineTest, RejectsBadDeadlines) {
    // Negative, not a number, and far too large. Each is a mistake of the caller and is reported
    // as invalid_argument, not as a timeout.
    for (double bad : {-1.0, std::nan(""), 1e30}) {
        EXPECT_THROW(testing::runOn(runtime, withTimeout<int>(bad, nullptr, [] { return after(0, 1); })),
                     std::invalid_argument);
    }
}

}  // namespace
}  // namespace kestro::adb
