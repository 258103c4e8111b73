#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kestro::adb {

// The remote-control keys the app offers, with their Android key codes.
struct RemoteKey {
    std::string_view name;  // command-line name
    int code;
};

inline constexpr RemoteKey kRemoteKeys[] = {
    {"power", 26}, {"up", 19},    {"down", 20},  {"left", 21},   {"right", 22},    {"ok", 23},
    {"back", 4},   {"home", 3},   {"menu", 82},  {"volup", 24},  {"voldown", 25},  {"mute", 164},
};

// A key name from the table, or a decimal key code.
std::optional<int> keyCodeNamed(std::string_view nameOrNumber);

}  // namespace kestro::adb
