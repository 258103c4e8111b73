/*
 * Decodes the bytes typed at a terminal into remote-control commands, puts the terminal into the
 * mode this needs, and draws a progress bar. The decoder takes one byte at a time and keeps its
 * place in its fields, so an escape sequence may arrive split over several reads. It relies on raw
 * mode for some keys: with signals and CR translation off, Ctrl-C and Enter reach feed() as the
 * bytes 0x03 and CR. The bar is independent of both and remembers the last percentage it drew.
 */
#include "cli/terminal.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <utility>

namespace kestro::cli {

namespace {
constexpr uint8_t kEscape = 0x1B;
constexpr uint8_t kCtrlC = 0x03;
constexpr uint8_t kCtrlD = 0x04;
constexpr uint8_t kBackspace = 0x08;
constexpr uint8_t kDelete = 0x7F;
constexpr int kBarWidth = 24;
constexpr size_t kMaxParameters = 16;

// Whether the modifier parameter of a CSI sequence ("1;2" → 2) includes Shift: xterm sends one
// more than a bit mask in which Shift is 1.
bool hasShift(std::string_view parameters) {
    size_t semicolon = parameters.find(';');
    if (semicolon == std::string_view::npos) return false;
    int modifier = 0;
    // "1;2" gives 2 - 1 = 1, Shift alone; "1;6" gives 5, whose lowest bit is also set; "1;5" gives
    // 4, so no Shift. The cap at 255 keeps a long run of digits from overflowing the int.
    for (char c : parameters.substr(semicolon + 1)) {
        if (c < '0' || c > '9') return false;
        modifier = modifier * 10 + (c - '0');
        if (modifier > 255) return false;
    }
    return modifier >= 2 && ((modifier - 1) & 1) != 0;
}

RemoteCommand commandOf(RemoteCommand::Kind kind) {
    RemoteCommand command;
    command.kind = kind;
    return command;
}
}  // namespace

std::optional<RemoteCommand> RemoteInputDecoder::key(std::string_view name, adb::KeyPress press) {
    // The "l" prefix overrides the press passed in and is used up by the first real key. Ignored
    // bytes never get here, so "l", an unknown letter, then Enter is still a long OK.
    if (std::exchange(longPressNext_, false)) press = adb::KeyPress::longPress;
    RemoteCommand command;
    // Only a view is stored: feed() passes string literals, which outlive the command. A name
    // built at run time would dangle.
    command.keyName = name;
    command.press = press;
    return command;
}

std::optional<RemoteCommand> RemoteInputDecoder::feed(uint8_t byte) {
    // Cleared by every byte, so only an LF directly after a CR is swallowed.
    bool afterCarriageReturn = std::exchange(lastWasCarriageReturn_, false);
    switch (state_) {
        case State::escape:
            if (byte == '[' || byte == 'O') {
                state_ = State::sequence;
                parameters_.clear();
                return std::nullopt;
            }
            // A lone Escape is ignored; the byte after it counts on its own.
            state_ = State::plain;
            break;
        case State::sequence: {
            // Parameters and intermediates (digits, ';' …) run until a final byte in 0x40–0x7E.
            if (byte < 0x40 || byte > 0x7E) {
                // Growth stops at 17 characters, one over the limit: enough to recognise the
                // sequence as too long at its final byte, while endless junk takes no more memory.
                if (parameters_.size() <= kMaxParameters) parameters_ += static_cast<char>(byte);
                return std::nullopt;
            }
            state_ = State::plain;
            // No key a terminal sends has parameters this long: junk, read to its end and dropped.
            if (parameters_.size() > kMaxParameters) return std::nullopt;
            const auto press = hasShift(parameters_) ? adb::KeyPress::longPress : adb::KeyPress::tap;
            switch (byte) {
                case 'A': return key("up", press);
                case 'B': return key("down", press);
                case 'C': return key("right", press);
                case 'D': return key("left", press);
                // Other sequences are consumed whole. The Home key's ESC [ H, for one, must not
                // let its last byte count as the letter H, a long press of home.
                default: return std::nullopt;
            }
        }
        case State::plain: break;
    }
    switch (byte) {
        case kEscape: state_ = State::escape; return std::nullopt;
        case '\r': lastWasCarriageReturn_ = true; return key("ok");
        case '\n':
            // A terminal in raw mode sends CR for Enter; piped text sends LF, or CR LF as one Enter.
            if (afterCarriageReturn) return std::nullopt;
            return key("ok");
        case kBackspace:
        case kDelete: return key("back");
        case 'h': return key("home");
        case 'H': return key("home", adb::KeyPress::longPress);
        case 'm': return key("menu");
        case 'M': return key("menu", adb::KeyPress::longPress);
        case 'p': return key("power");
        case 'P': return key("power", adb::KeyPress::longPress);
        case '+':
        case '=': return key("volup");
        case '-':
        case '_': return key("voldown");
        case '0': return key("mute");
        case 'l':
        case 'L':
            longPressNext_ = true;
            return commandOf(RemoteCommand::Kind::longPressNext);
        case 'q':
        case 'Q':
        case kCtrlC:
        case kCtrlD:
            // Quitting also drops a pending "l", so it cannot turn a later key into a long press.
            longPressNext_ = false;
            return commandOf(RemoteCommand::Kind::quit);
        default: return std::nullopt;
    }
}

std::string_view remoteKeyLabel(std::string_view keyName) {
    static constexpr std::pair<std::string_view, std::string_view> labels[] = {
        {"power", "电源"}, {"up", "上"},      {"down", "下"},        {"left", "左"},
        {"right", "右"},   {"ok", "确定"},    {"back", "返回"},      {"home", "主页"},
        {"menu", "菜单"},  {"volup", "音量+"}, {"voldown", "音量-"}, {"mute", "静音"},
    };
    for (const auto& [name, label] : labels)
        if (name == keyName) return label;
    // An unknown name is its own label; the view returned then points into the caller's text.
    return keyName;
}

RawTerminalMode::RawTerminalMode(int fd) : fd_(fd) {
    termios current{};
    // On this early return saved_ stays empty, which tells the destructor that there is nothing to
    // restore.
    if (fd_ < 0 || !::isatty(fd_) || ::tcgetattr(fd_, &current) != 0) return;
    saved_ = current;
    termios raw = current;
    // Byte-at-a-time input without echo; Ctrl-C and Ctrl-Z arrive as bytes so that the terminal is
    // always restored on the way out. Output processing stays on, so "\n" still starts a new line.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
    // Without ICRNL, Enter arrives as CR, and without IXON, Ctrl-S and Ctrl-Q arrive as bytes
    // instead of pausing the output.
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL | INLCR));
    // A read blocks until there is at least one byte, with no time limit.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(fd_, TCSAFLUSH, &raw);
}

RawTerminalMode::~RawTerminalMode() {
    // TCSAFLUSH also discards unread input, so keys still waiting do not reach whatever reads the
    // terminal next.
    if (saved_) ::tcsetattr(fd_, TCSAFLUSH, &*saved_);
}

ProgressBar::ProgressBar(std::ostream& out, bool isTerminal, std::string label, std::string doneText)
    : out_(out), isTerminal_(isTerminal), label_(std::move(label)), doneText_(std::move(doneText)) {}

std::string ProgressBar::render(std::string_view label, double fraction, std::string_view doneText) {
    if (!(fraction >= 0)) fraction = 0;  // NaN too
    fraction = std::min(fraction, 1.0);
    if (fraction >= 1 && !doneText.empty()) return std::string(doneText);
    // Rounding down keeps 100% for the real end: 0.999 gives 99% and 23 of 24 marks, 0.5 gives 50%
    // and 12.
    int percent = static_cast<int>(std::floor(fraction * 100));
    int filled = static_cast<int>(std::floor(fraction * kBarWidth));
    std::string line(label);
    line += " [";
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(kBarWidth - filled), ' ');
    line += "] ";
    std::string number = std::to_string(percent);
    // Padding the number to three places keeps the line's width the same from 0% to 100%.
    line.append(3 - std::min<size_t>(3, number.size()), ' ');
    line += number + "%";
    return line;
}

void ProgressBar::update(double fraction) {
    if (!isTerminal_) return;
    // The order of the arguments matters: std::max(0.0, NaN) is 0.0, so NaN never reaches the cast
    // to int.
    int percent = fraction >= 1 ? 100 : static_cast<int>(std::floor(std::max(0.0, fraction) * 100));
    // lastPercent_ starts at -1, so a first update(0) does draw the empty bar.
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    drawn_ = true;
    // Erasing to the end of the line removes what a shorter text, such as the done text, would
    // leave of the old bar.
    out_ << "\r\x1b[K" << render(label_, fraction, doneText_) << std::flush;
}

void ProgressBar::finish() {
    // Clearing drawn_ makes a second call write nothing, so the line is ended once.
    if (!drawn_) return;
    drawn_ = false;
    out_ << "\n" << std::flush;
}

}  // namespace kestro::cli
