#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::tvbox {

// The key code that `input keyevent` sends for an argument: a decimal number, or a key name with or
// without its "KEYCODE_" prefix ("KEYCODE_HOME", "HOME"). Nothing for a name the box does not know.
std::optional<int> androidKeyCode(std::string_view argument);

// What `input text` types for its argument: every "%s" becomes a space, scanning from the left, and
// every other character, "%" included, is typed as it stands.
std::string unescapeInputText(std::string_view argument);

}  // namespace kestro::tvbox
