#pragma once

#include "adb/services/key_sender.h"

#include <termios.h>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::cli {

// What one key press at the terminal remote means.
struct RemoteCommand {
    enum class Kind {
        key,            // press keyName
        quit,
        longPressNext,  // the next key is to be held (the "l" prefix)
    };
    Kind kind = Kind::key;
    std::string_view keyName;  // a name of adb::kRemoteKeys, for `key`
    adb::KeyPress press = adb::KeyPress::tap;
};

// Turns the bytes a terminal sends into remote-control commands: arrow keys (ESC [ A … and the
// ESC O A … form), Enter for OK, Backspace for back, h home, m menu, p power, + and - volume,
// 0 mute, q (or Ctrl-C, Ctrl-D) to quit. Other bytes and escape sequences are ignored.
//
// A terminal tells no key's release, so a long press is asked for in ways a terminal does send:
// Shift with an arrow key (ESC [ 1 ; 2 A …, as xterm, GNOME Terminal, Konsole and tmux send it),
// the capital letters H, M and P, or "l" before any key ("l" then Enter: a long OK).
class RemoteInputDecoder {
public:
    std::optional<RemoteCommand> feed(uint8_t byte);

private:
    enum class State { plain, escape, sequence };
    std::optional<RemoteCommand> key(std::string_view name, adb::KeyPress press = adb::KeyPress::tap);
    State state_ = State::plain;
    std::string parameters_;  // of the escape sequence being read ("1;2")
    bool lastWasCarriageReturn_ = false;
    bool longPressNext_ = false;
};

// The label shown for a key of adb::kRemoteKeys.
std::string_view remoteKeyLabel(std::string_view keyName);

// Switches a terminal to byte-at-a-time input without echo or signal keys for its lifetime, and
// restores what it found when destroyed. Does nothing for a descriptor that is not a terminal.
class RawTerminalMode {
public:
    explicit RawTerminalMode(int fd);
    ~RawTerminalMode();
    RawTerminalMode(const RawTerminalMode&) = delete;
    RawTerminalMode& operator=(const RawTerminalMode&) = delete;

private:
    int fd_;
    std::optional<termios> saved_;
};

// A one-line progress bar on a terminal ("正在上传 [#####     ]  42%"), redrawn only when the
// whole percentage changes; nothing at all when the stream is not a terminal.
class ProgressBar {
public:
    ProgressBar(std::ostream& out, bool isTerminal, std::string label, std::string doneText);
    // Safe to call from the network thread while the caller's thread waits.
    void update(double fraction);
    // Ends the line if anything was drawn.
    void finish();

    // The line drawn for a fraction (clamped to 0…1), without the leading carriage return.
    static std::string render(std::string_view label, double fraction, std::string_view doneText);

private:
    std::ostream& out_;
    bool isTerminal_;
    std::string label_;
    std::string doneText_;
    int lastPercent_ = -1;
    bool drawn_ = false;
};

}  // namespace kestro::cli
