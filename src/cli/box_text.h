#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestro::cli {

// The most characters of a name a box chose (its model, or a saved name taken from it).
inline constexpr size_t kShownNameCharacters = 64;
// The most characters of any other text from a box (a verdict, the line of a refusal): enough for
// the longest package manager verdict, not enough to flood a terminal.
inline constexpr size_t kShownLineCharacters = 2000;

// A text that came from a box, as one line of a terminal shows it. Every text from a box passes
// here before it is printed, except the output of `kestro shell`, which is the box's shell speaking
// and goes out as it came. Control characters (which could move the cursor, clear the screen or
// rewrite the terminal's title) and the marks that reorder text on screen appear as U+FFFD, tabs
// and line breaks as spaces, and a longer text is cut to `maxCharacters` and "…".
std::string shownText(std::string_view text, size_t maxCharacters = kShownNameCharacters);

// The columns a terminal gives valid UTF-8 text: two for East Asian wide and full-width
// characters (CJK, Hangul, full-width forms, most emoji), none for combining marks and zero-width
// characters, one for the rest.
size_t displayWidth(std::string_view text);

// `text` with spaces after it up to `width` columns.
std::string padded(std::string_view text, size_t width);

// The longest start of `text` that fits in `width` columns, never splitting a character.
std::string fittedTo(std::string_view text, size_t width);

}  // namespace kestro::cli
