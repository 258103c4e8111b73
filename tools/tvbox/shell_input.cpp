/*
 * Simulates Android's `input` tool: instead of injecting anything, a run ends in events in the
 * box's log. runInput first waits out the start cost, skips an optional source and display, and
 * hands the remaining words to the key or text handler. Key arguments are all turned into codes
 * before the first event is recorded, while text is unescaped and, under the Unicode helper input
 * method, decoded as well. Errors go to standard error with a nonzero status and leave no event
 * behind. The two conversions for key names and text need no box and can be called on their own.
 */
#include "tvbox/shell_input.h"

#include "tvbox/device_state.h"
#include "tvbox/modified_utf7.h"
#include "tvbox/shell_command.h"

#include <algorithm>
#include <charconv>
#include <random>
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

// Android numbers digits and letters consecutively, so the first of each run is enough: "9" is 7 +
// 9 = 16 and "Z" is 29 + 25 = 54.
constexpr int kKeycode0 = 7;
constexpr int kKeycodeA = 29;

// Android's `input` reports an exception thrown by its command handler with this status.
constexpr int kInputExceptionStatus = 255;

// Words accepted in front of the command. runInput steps over one of them and doesn't pass it on,
// so the source has no influence on the event.
constexpr std::string_view kSources[] = {"dpad",     "keyboard",    "mouse",       "touchpad", "gamepad",
                                         "touchnavigation", "joystick", "touchscreen", "stylus", "trackball"};

// Printed after the error line when the command is missing or unknown. A command that is known but
// lacks its argument gets only its own short message.
constexpr std::string_view kUsage =
    "Usage: input [<source>] [-d DISPLAY_ID] <command> [<arg>...]\n"
    "\n"
    "The sources are: \n"
    "      dpad\n"
    "      keyboard\n"
    "      mouse\n"
    "      touchpad\n"
    "      gamepad\n"
    "      touchnavigation\n"
    "      joystick\n"
    "      touchscreen\n"
    "      stylus\n"
    "      trackball\n"
    "\n"
    "-d: specify the display ID.\n"
    "      (Default: -1 for key event, 0 for motion event if not specified.)\n"
    "The commands and default sources are:\n"
    "      text <string> (Default: touchscreen)\n"
    "      keyevent [--longpress] <key code number or name> ... (Default: keyboard)\n"
    "      tap <x> <y> (Default: touchscreen)\n"
    "      swipe <x1> <y1> <x2> <y2> [duration(ms)] (Default: touchscreen)\n"
    "      draganddrop <x1> <y1> <x2> <y2> [duration(ms)] (Default: touchscreen)\n"
    "      press (Default: trackball)\n"
    "      roll <dx> <dy> (Default: trackball)\n"
    "      event <DOWN|UP|MOVE> <x> <y> (Default: touchscreen)\n";

}  // namespace

// A leading digit decides that the whole argument is a number: "66" gives 66, while "6x" or a
// number too large for int gives nothing. A single digit is therefore a code and not the digit's
// key: "7" gives 7, but "KEYCODE_7" loses its prefix and gives 7 + 7 = 14. Names are matched with
// their case, so "home" is unknown.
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
        // Both characters of "%s" are consumed at once. In "%%s" the first "%" is followed by "%"
        // and stays, then "%s" matches, which gives "% ". A "%" at the end has no successor and
        // stays too.
        if (argument[i] == '%' && i + 1 < argument.size() && argument[i + 1] == 's') {
            typed += ' ';
            ++i;
        } else {
            typed += argument[i];
        }
    }
    return typed;
}

namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass as
// ASCII.
bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A real box spends this long starting its input tool (a Java VM) before anything is typed.
double startCost(const ShellEnvironment& env) {
    double jitter = env.inputJitterSeconds();
    // Written as a negation so that NaN, like zero and negative values, skips the random part; the
    // distribution needs an upper bound that isn't below 0.
    if (!(jitter > 0)) return env.inputDelaySeconds();
    // Seeded once per thread and then kept, so that later runs draw on from the same sequence.
    thread_local std::mt19937 generator{std::random_device{}()};
    return env.inputDelaySeconds() + std::uniform_real_distribution<double>(0, jitter)(generator);
}

// `input keyevent [--longpress|--doubletap] CODE…`: each code is a key event of its own, in order.
// A long press holds every key of the run; a double tap takes one key, as Android's tool does.
asio::awaitable<int> keyEvent(CommandContext& context, CommandArguments words) {
    bool longpress = false;
    bool doubletap = false;
    size_t at = 0;
    // Only the first word can be a flag, so the two can't be combined; a second one would be
    // looked up as a key name and rejected.
    if (!words.empty() && words[0] == "--longpress") longpress = true, ++at;
    else if (!words.empty() && words[0] == "--doubletap") doubletap = true, ++at;
    if (at >= words.size()) {
        // g++ 12 mishandles temporaries of a conditional inside co_await: the text is made first.
        const std::string after = at > 0 ? words[0] : "keyevent";
        co_await context.printError("Error: Argument expected after \"" + after + "\"\n");
        co_return 1;
    }
    std::vector<int> codes;
    // For a double tap the loop ends once one code is found, and the words after it are not even
    // checked.
    for (size_t k = at; k < words.size() && !(doubletap && !codes.empty()); ++k) {
        auto code = androidKeyCode(words[k]);
        if (!code) {
            co_await context.printError("Error: Unknown key code: " + words[k] + "\n");
            co_return 1;
        }
        codes.push_back(*code);
    }
    // Recording starts only when every code is known. With "HOME NOPE" the second name fails
    // above, and HOME isn't logged either.
    for (int code : codes) {
        nlohmann::json event = {{"event", "key"}, {"code", code}};
        if (longpress) event["longpress"] = true;
        if (doubletap) event["doubletap"] = true;
        context.env().recordEvent(std::move(event));
    }
    co_return 0;
}

// `input text ARG`. Android's key map has no key events for characters beyond ASCII; the tool
// then fails on the missing event array and types nothing, whatever input method is selected.
// The Unicode helper input method, when selected, turns what arrives from modified UTF-7 back
// into any text.
asio::awaitable<int> text(CommandContext& context, CommandArguments words) {
    if (words.empty()) {
        co_await context.printError("Error: Argument expected after \"text\"\n");
        co_return 1;
    }
    // Only the first word is typed: `input text a b` types "a". Spaces have to come as "%s" or
    // inside quotes that the shell removes.
    const std::string& argument = words[0];
    if (!isAscii(argument)) {
        co_await context.printError(
            "Exception occurred while executing 'text':\n"
            "java.lang.NullPointerException: Attempt to get length of null array\n"
            "\tat com.android.server.input.InputShellCommand.sendText(Unknown Source)\n"
            "\tat com.android.server.input.InputShellCommand.runText(Unknown Source)\n"
            "\tat com.android.server.input.InputShellCommand.onCommand(Unknown Source)\n"
            "\tat android.os.ShellCommand.exec(Unknown Source)\n");
        co_return kInputExceptionStatus;
    }
    // The "%s" sequences are replaced first, so the decoder below receives text that already has
    // its spaces.
    nlohmann::json event = {{"event", "text"}, {"text", unescapeInputText(argument)}};
    DeviceState& device = context.env().device();
    const std::string method = device.selectedInputMethod();
    // Being selected is not enough; the device must also have the method. Otherwise the encoded
    // text is logged as it arrived, without an "ime" entry.
    if (method == DeviceState::kUnicodeInputMethod && device.hasInputMethod(method)) {
        event["text"] = decodeModifiedUtf7(event["text"].get<std::string>());
        event["ime"] = method;
    }
    context.env().recordEvent(std::move(event));
    co_return 0;
}

}  // namespace

asio::awaitable<int> runInput(CommandContext& context, CommandArguments arguments) {
    // The wait comes before the arguments are looked at, so a mistyped command costs as much time
    // as a correct one.
    co_await sleepSeconds(startCost(context.env()));
    size_t at = 1;
    if (at < arguments.size() && std::find(std::begin(kSources), std::end(kSources), arguments[at]) != std::end(kSources)) {
        ++at;
    }
    // "-d" is skipped only together with a value. In "input keyboard -d 0 text hi" the index goes
    // from 1 to 2 to 4, where "text" stands.
    if (at + 1 < arguments.size() && arguments[at] == "-d") at += 2;
    const std::string command = at < arguments.size() ? arguments[at] : "";
    // The minimum keeps the start of the range inside the vector. For "input" alone, at is 1 and
    // at + 1 would be 2, past the end of a one-word vector; clamped to 1, the range is empty.
    CommandArguments words(arguments.begin() + static_cast<ptrdiff_t>(std::min(at + 1, arguments.size())),
                           arguments.end());
    if (command == "keyevent") co_return co_await keyEvent(context, std::move(words));
    if (command == "text") co_return co_await text(context, std::move(words));
    const std::string error = command.empty() ? "Error: Missing command\n" : "Error: Unknown command: " + command + "\n";
    co_await context.printError(error + std::string(kUsage));
    co_return 1;
}

}  // namespace kestro::tvbox
