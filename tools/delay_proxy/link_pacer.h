#pragma once

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kestro::delayproxy {

// When the far end of one direction of a link gets a piece of data: the link sends at most
// `bitsPerSecond` (0: no limit), one piece after another, and each piece then travels for
// `oneWayDelay`. A piece that arrives while the link is still busy with earlier ones waits for
// them, as in the queue in front of a slow radio link, so a sender faster than the rate sees its
// data come out at the rate, and the delay is added on top.
//
// A piece is delivered whole once its last byte has crossed, so pieces should be small against
// what the rate carries in a round trip, or delivery comes in bursts.
class LinkPacer {
public:
    using Clock = std::chrono::steady_clock;

    LinkPacer(uint64_t bitsPerSecond, Clock::duration oneWayDelay)
        : bitsPerSecond_(bitsPerSecond), delay_(oneWayDelay) {}

    // The time at which a piece of `size` bytes that reached the link at `arrival` is delivered.
    // Calls must come in the order of arrival.
    Clock::time_point due(Clock::time_point arrival, size_t size) {
        if (bitsPerSecond_ == 0) return arrival + delay_;
        const auto start = std::max(arrival, busyUntil_);
        busyUntil_ = start + transmission(size);
        return busyUntil_ + delay_;
    }

    // How long the link takes to send `size` bytes (rounded up to the clock's tick).
    Clock::duration transmission(size_t size) const {
        if (bitsPerSecond_ == 0) return Clock::duration::zero();
        using Ticks = Clock::duration;
        const long double perSecond = std::chrono::duration_cast<Ticks>(std::chrono::seconds(1)).count();
        const long double ticks = std::ceil(static_cast<long double>(size) * 8 * perSecond / bitsPerSecond_);
        return Ticks(static_cast<Ticks::rep>(ticks));
    }

private:
    uint64_t bitsPerSecond_;
    Clock::duration delay_;
    Clock::time_point busyUntil_{};
};

}  // namespace kestro::delayproxy
