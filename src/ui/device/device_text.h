#pragma once

#include <QString>

#include <cstddef>
#include <string_view>

namespace kestro::ui::device {

// Where the app shows a text that came from a box (its model name, its refusals, an install's
// verdict), which decides how much of it is shown.
enum class DeviceTextPlace {
    name,    // a box's name: the list's rows, the device screen's title and its "设备" row
    line,    // the device screen's status line
    dialog,  // a notice or the install result
};

// The longest text shown in each place, in characters; a longer one is cut and ends in "…".
inline constexpr size_t kMaxShownNameCharacters = 64;
inline constexpr size_t kMaxShownLineCharacters = 160;
inline constexpr size_t kMaxShownDialogCharacters = 240;

// How the app shows any text that a box sent, everywhere: as one line of plain text, without
// control characters and without the marks that reorder text on screen (so a box cannot make its
// name or a verdict read differently from what it is), cut to the place's length. The pages show
// it with Text.PlainText, so markup in it stays text.
QString shownDeviceText(std::string_view text, DeviceTextPlace place);

}  // namespace kestro::ui::device
