#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kestro::tvbox {

// Announces a box as adbd does when it listens on TCP: an `_adb._tcp` service named `name` on
// `port`, published through the system's avahi-daemon for as long as the object lives.
class MdnsAdvert {
public:
    // Starts the announcement; null when avahi-daemon cannot be reached, with `reason` saying why.
    static std::unique_ptr<MdnsAdvert> start(const std::string& name, uint16_t port, std::string& reason);
    ~MdnsAdvert();
    MdnsAdvert(const MdnsAdvert&) = delete;
    MdnsAdvert& operator=(const MdnsAdvert&) = delete;

    struct State;

private:
    explicit MdnsAdvert(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kestro::tvbox
