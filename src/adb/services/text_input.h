#pragma once

#include <string>
#include <string_view>

namespace kestro::adb {

// The shell command that types `text` into the focused field on the device.
//
// The device's `input text` turns only the pair "%s" into a space and types every other "%" as it
// stands. So a space is sent as "%s", a "'" as '\'' inside the single quotes, and a "%" that the
// user's own text follows with "s" is split across two `input text` runs joined with "&&", so the
// pair never appears in one argument: "a%sb" becomes input text 'a%' && input text 'sb'.
std::string inputTextCommand(std::string_view text);

}  // namespace kestro::adb
