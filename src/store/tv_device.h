#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kestro::store {

// A saved or discovered TV box as every screen passes it around. The host text is its identity and
// is compared exactly: no trimming, no case folding, no address normalisation.
struct TVDevice {
    std::string host;
    std::string name;
    // Absent for a box that was never connected.
    std::optional<std::chrono::system_clock::time_point> lastConnected;

    const std::string& id() const { return host; }

    friend bool operator==(const TVDevice&, const TVDevice&) = default;
};

}  // namespace kestro::store
