#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::adb {

// The shell command that types `text` into the focused field on the device.
//
// The device's `input text` turns only the pair "%s" into a space and types every other "%" as it
// stands. So a space is sent as "%s", a "'" as '\'' inside the single quotes, and a "%" that the
// user's own text follows with "s" is split across two `input text` runs joined with "&&", so the
// pair never appears in one argument: "a%sb" becomes input text 'a%' && input text 'sb'.
std::string inputTextCommand(std::string_view text);

// The same text as several commands when one would be longer than `maxCommandBytes` (a device
// takes a command of at most its largest message payload): inputTextCommand() of consecutive
// pieces of the text, cut between characters, each command at most `maxCommandBytes` long. A
// text whose command fits (an empty one too) gives just that command. A longer text with a bound
// too small for a command of one character (under 32 bytes) throws std::invalid_argument.
std::vector<std::string> inputTextCommands(std::string_view text, size_t maxCommandBytes);

}  // namespace kestro::adb
