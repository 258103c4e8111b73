#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

namespace kestro::testing {

// Polls `condition` until it holds or `limit` passes, for a test thread that waits on work running
// elsewhere (a network thread, a child process, a box). The failure names what was waited for and
// how long: ASSERT_TRUE(eventually([&] { return box.connected(); }, 5s, "the box to see the client")).
// Polls often at first, so that a quick outcome costs next to nothing, then every 20 ms.
template <class Condition>
::testing::AssertionResult eventually(Condition&& condition, std::chrono::duration<double> limit,
                                      std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::microseconds(200);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return ::testing::AssertionFailure() << "waited " << limit.count() << " s for " << what;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
    return ::testing::AssertionSuccess();
}

}  // namespace kestro::testing
