#pragma once

#include <termios.h>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::cli {

// What one key press at the terminal remote means.
struct RemoteCommand {
    bool quit = false;
    std::string_view keyName;  // a name of adb::kRemoteKeys when !quit
};

// Turns the bytes a terminal sends into remote-control commands: arrow keys (ESC [ A … and the
// ESC O A … form), Enter for OK, Backspace for back, h home, m menu, p power, + and - volume,
// 0 mute, q (or Ctrl-C, Ctrl-D) to quit. Other bytes and escape sequences are ignored.
class RemoteInputDecoder {
public:
    std::optional<RemoteCommand> feed(uint8_t byte);

private:
    enum class State { plain, escape, sequence };
    State state_ = State::plain;
    bool lastWasCarriageReturn_ = false;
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
