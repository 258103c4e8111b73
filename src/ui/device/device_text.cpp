/*
 * Shortens text from a box for display: the place picks a character limit, and adb::deviceLine
 * applies it.
 */
#include "ui/device/device_text.h"

#include "adb/services/device_output.h"

namespace kestro::ui::device {

namespace {

size_t longestIn(DeviceTextPlace place) {
    switch (place) {
        case DeviceTextPlace::name: return kMaxShownNameCharacters;
        case DeviceTextPlace::line: return kMaxShownLineCharacters;
        case DeviceTextPlace::dialog: return kMaxShownDialogCharacters;
    }
    // Reached only when the value matches no enumerator; the 160-character status line limit then
    // applies.
    return kMaxShownLineCharacters;
}

}  // namespace

QString shownDeviceText(std::string_view text, DeviceTextPlace place) {
    return QString::fromStdString(adb::deviceLine(text, longestIn(place)));
}

}  // namespace kestro::ui::device
