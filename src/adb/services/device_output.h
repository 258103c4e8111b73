#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::adb {

// The longest device line shown, in characters.
inline constexpr size_t kMaxDeviceLineCharacters = 160;

// What becomes of the characters that must not reach a screen as they are: control characters,
// which could move a terminal's cursor or rewrite its title, and the marks that reorder text on
// screen (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069).
enum class Unshowable {
    removed,   // left out: a line that reads as the device meant it
    replaced,  // shown as U+FFFD: a name whose every character a person should see was there
};

// A text a device sent, made fit to show as one line: invalid UTF-8 becomes U+FFFD, tabs and line
// breaks become spaces, other control characters and the reordering marks are removed or replaced
// (`unshowable`), the ends are trimmed, and a longer text is cut to its first `maxCharacters`
// characters and "…".
std::string deviceLine(std::string_view text, size_t maxCharacters = kMaxDeviceLineCharacters,
                       Unshowable unshowable = Unshowable::removed);

// What went wrong, according to the output of a command that prints nothing when it works
// (`input text`, `input keyevent`, `reboot`): the device's line that says it, made fit by
// deviceLine(). Of the lines that show a failure, the first Java exception line wins (in an
// "Exception occurred while executing" report, the exception under it), then the first error
// line ("Error:", "Permission denied", "not found", "Operation not permitted", "Unknown keycode",
// …), then the first usage line. Nothing when the output shows no failure: empty output, or only
// the linker warnings old devices print before every command.
std::optional<std::string> actionFailure(std::string_view output);

// A command's output split from the status line that the command itself appended
// (withStatusMarker()).
struct MarkedOutput {
    std::string output;         // everything else, as it came
    std::optional<int> status;  // nothing when the status line never came (the connection dropped,
                                // or the command ran past its deadline)
};

// `command` followed by a line that reports its exit status: "COMMAND; echo MARKER$?".
std::string withStatusMarker(std::string_view command, std::string_view marker);
// Takes the last status line "MARKER<digits>" out of `output`. The line may follow output that did
// not end its own line.
MarkedOutput splitStatusMarker(std::string_view output, std::string_view marker);
// True when `output` ends with a whole status line "MARKER<digits>\n": the command has finished and
// said how, so its stream need not be waited on any longer.
bool endsWithStatusLine(std::string_view output, std::string_view marker);

}  // namespace kestro::adb
