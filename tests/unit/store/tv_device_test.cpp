/*
 * Checks two properties of a TVDevice value: its id is its host string, and two devices are equal
 * only when host, name and optional time all match exactly.
 */
#include "store/tv_device.h"

#include <gtest/gtest.h>

namespace kestro::store {
namespace {
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

TEST(TVDevice, IdIsTheHost) {
    TVDevice device{"10.0.0.2", "客厅", std::nullopt};
    EXPECT_EQ(device.id(), "10.0.0.2");
}

TEST(TVDevice, EqualityComparesAllThreeFields) {
    const TimePoint instant{1'700'000'000s};
    const TVDevice base{"10.0.0.2", "客厅", instant};
    struct Case {
        const char* what;
        TVDevice other;
        bool equal;
    };
    const Case cases[] = {
        {"same values", {"10.0.0.2", "客厅", instant}, true},
        {"other host", {"10.0.0.3", "客厅", instant}, false},
        {"host with a trailing blank", {"10.0.0.2 ", "客厅", instant}, false},
        {"other name", {"10.0.0.2", "卧室", instant}, false},
        {"absent time", {"10.0.0.2", "客厅", std::nullopt}, false},
        {"time one nanosecond later", {"10.0.0.2", "客厅", instant + 1ns}, false},
    };
    for (const Case& c : cases) {
        // Both operand orders are compared, so an equality that treated its two sides differently
        // would fail here; `what` names the failing row.
        EXPECT_EQ(base == c.other, c.equal) << c.what;
        EXPECT_EQ(c.other == base, c.equal) << c.what;
    }
    // Two absent times count as equal; the table above doesn't show this because its base has a
    // time.
    EXPECT_EQ((TVDevice{"h", "n", std::nullopt}), (TVDevice{"h", "n", std::nullopt}));
}

}  // namespace
}  // namespace kestro::store
