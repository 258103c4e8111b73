#include "tvbox/shell_input.h"

#include <charconv>
#include <utility>

namespace kestro::tvbox {

namespace {

// Android's key codes for the keys a remote control or a keyboard sends most. Letters and digits
// are computed below.
constexpr std::pair<std::string_view, int> kNamedKeys[] = {
    {"HOME", 3},
    {"BACK", 4},
    {"CALL", 5},
    {"ENDCALL", 6},
    {"STAR", 17},
    {"POUND", 18},
    {"DPAD_UP", 19},
    {"DPAD_DOWN", 20},
    {"DPAD_LEFT", 21},
    {"DPAD_RIGHT", 22},
    {"DPAD_CENTER", 23},
    {"VOLUME_UP", 24},
    {"VOLUME_DOWN", 25},
    {"POWER", 26},
    {"CAMERA", 27},
    {"CLEAR", 28},
    {"COMMA", 55},
    {"PERIOD", 56},
    {"TAB", 61},
    {"SPACE", 62},
    {"ENTER", 66},
    {"DEL", 67},
    {"MINUS", 69},
    {"EQUALS", 70},
    {"SLASH", 76},
    {"AT", 77},
    {"MENU", 82},
    {"NOTIFICATION", 83},
    {"SEARCH", 84},
    {"MEDIA_PLAY_PAUSE", 85},
    {"MEDIA_STOP", 86},
    {"MEDIA_NEXT", 87},
    {"MEDIA_PREVIOUS", 88},
    {"MEDIA_REWIND", 89},
    {"MEDIA_FAST_FORWARD", 90},
    {"MUTE", 91},
    {"PAGE_UP", 92},
    {"PAGE_DOWN", 93},
    {"ESCAPE", 111},
    {"FORWARD_DEL", 112},
    {"MOVE_HOME", 122},
    {"MOVE_END", 123},
    {"MEDIA_PLAY", 126},
    {"MEDIA_PAUSE", 127},
    {"VOLUME_MUTE", 164},
    {"INFO", 165},
    {"CHANNEL_UP", 166},
    {"CHANNEL_DOWN", 167},
    {"TV", 170},
    {"GUIDE", 172},
    {"DVR", 173},
    {"SETTINGS", 176},
    {"TV_INPUT", 178},
    {"APP_SWITCH", 187},
    {"SLEEP", 223},
    {"WAKEUP", 224},
    {"MEDIA_AUDIO_TRACK", 222},
    {"CAPTIONS", 175},
    {"BUTTON_SELECT", 109},
};

constexpr int kKeycode0 = 7;
constexpr int kKeycodeA = 29;

}  // namespace

std::optional<int> androidKeyCode(std::string_view argument) {
    if (!argument.empty() && argument.front() >= '0' && argument.front() <= '9') {
        int code = 0;
        auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), code);
        if (error != std::errc{} || end != argument.data() + argument.size()) return std::nullopt;
        return code;
    }
    constexpr std::string_view prefix = "KEYCODE_";
    if (argument.substr(0, prefix.size()) == prefix) argument.remove_prefix(prefix.size());
    if (argument.size() == 1) {
        char c = argument[0];
        if (c >= '0' && c <= '9') return kKeycode0 + (c - '0');
        if (c >= 'A' && c <= 'Z') return kKeycodeA + (c - 'A');
    }
    for (const auto& [name, code] : kNamedKeys) {
        if (name == argument) return code;
    }
    return std::nullopt;
}

std::string unescapeInputText(std::string_view argument) {
    std::string typed;
    typed.reserve(argument.size());
    for (size_t i = 0; i < argument.size(); ++i) {
        if (argument[i] == '%' && i + 1 < argument.size() && argument[i + 1] == 's') {
            typed += ' ';
            ++i;
        } else {
            typed += argument[i];
        }
    }
    return typed;
}

}  // namespace kestro::tvbox
