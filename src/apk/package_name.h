#pragma once

#include <cstddef>
#include <string_view>

namespace kestro::apk {

// Whether `name` is a valid Android application package name: at least two parts separated by
// ".", each a letter followed by letters, digits or "_", at most 255 characters in all. A name
// that passes contains no character a shell treats specially, so it may stand unquoted in a
// command line ("pm uninstall NAME").
//
// Header-only, so that code outside this library (the client's reading of the package manager's
// messages) can check names without linking it.
constexpr bool isValidPackageName(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    bool separator = false;
    bool atPartStart = true;
    for (char c : name) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (c == '.') {
            if (atPartStart) return false;  // empty part
            separator = true;
            atPartStart = true;
        } else if (atPartStart) {
            if (!letter) return false;
            atPartStart = false;
        } else if (!letter && !digit && c != '_') {
            return false;
        }
    }
    return separator && !atPartStart;
}

}  // namespace kestro::apk
