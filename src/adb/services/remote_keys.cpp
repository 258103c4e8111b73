/*
 * Resolves a key argument to its code, trying the table's exact names before decimal digits.
 */
#include "adb/services/remote_keys.h"

#include <charconv>

namespace kestro::adb {

std::optional<int> keyCodeNamed(std::string_view nameOrNumber) {
    for (const auto& key : kRemoteKeys)
        if (key.name == nameOrNumber) return key.code;
    int code = 0;
    auto [end, ec] = std::from_chars(nameOrNumber.data(), nameOrNumber.data() + nameOrNumber.size(), code);
    // The end check refuses trailing text: "26x" gives nothing, as do "-1" and "1001".
    if (ec == std::errc() && end == nameOrNumber.data() + nameOrNumber.size() && code >= 0 && code <= 1000) return code;
    return std::nullopt;
}

}  // namespace kestro::adb
