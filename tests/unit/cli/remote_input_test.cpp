#include "cli/cli.h"
#include "cli/terminal.h"

#include <gtest/gtest.h>

namespace kestro::cli {
namespace {

// What a terminal sends, and the presses the remote makes of it ("+name" for a long press, "*"
// for the long-press prefix, "q" for quit).
std::vector<std::string> decode(const std::string& bytes) {
    RemoteInputDecoder decoder;
    std::vector<std::string> presses;
    for (char byte : bytes) {
        auto command = decoder.feed(static_cast<uint8_t>(byte));
        if (!command) continue;
        switch (command->kind) {
            case RemoteCommand::Kind::quit: presses.push_back("q"); break;
            case RemoteCommand::Kind::longPressNext: presses.push_back("*"); break;
            case RemoteCommand::Kind::key:
                presses.push_back((command->press == adb::KeyPress::longPress ? "+" : "") + std::string(command->keyName));
                break;
        }
    }
    return presses;
}

TEST(RemoteInputTest, KeysAndLongPresses) {
    using Presses = std::vector<std::string>;
    const std::pair<std::string, Presses> cases[] = {
        {"\x1b[A\x1bOB\x1b[C\x1b[D", {"up", "down", "right", "left"}},
        // Shift (modifier 2) and Shift with Ctrl or Alt hold the key; Ctrl alone (5) does not.
        {"\x1b[1;2A\x1b[1;6B\x1b[1;4C\x1b[1;5D", {"+up", "+down", "+right", "left"}},
        {"hHmMpP", {"home", "+home", "menu", "+menu", "power", "+power"}},
        // "l" holds the next key, whatever it is, and only that one.
        {"l\r\r", {"*", "+ok", "ok"}},
        {"lx\x7f", {"*", "+back"}},
        {"l\x1b[B", {"*", "+down"}},
        {"lq\r", {"*", "q", "ok"}},
        {"\r\n\n", {"ok", "ok"}},
        {"+=-_0", {"volup", "volup", "voldown", "voldown", "mute"}},
        {"\x1b[3~\x1b[1;2Z?x", {}},
        {"\x03\x04Q", {"q", "q", "q"}},
        // A sequence with overlong parameters is read to its end and dropped.
        {"\x1b[" + std::string(100, '1') + ";2A\x1b[A", {"up"}},
    };
    for (const auto& [bytes, presses] : cases) EXPECT_EQ(decode(bytes), presses) << testing::PrintToString(bytes);
}

}  // namespace
}  // namespace kestro::cli

namespace kestro::cli {
namespace {

// Progress bars, the live table and redrawn hints need a cursor that moves.
TEST(TerminalCursor, OnlyATermThatCanMoveTheCursorCounts) {
    EXPECT_FALSE(terminalCanMoveCursor(nullptr));
    EXPECT_FALSE(terminalCanMoveCursor(""));
    EXPECT_FALSE(terminalCanMoveCursor("dumb"));
    EXPECT_TRUE(terminalCanMoveCursor("xterm-256color"));
    EXPECT_TRUE(terminalCanMoveCursor("tmux-256color"));
    EXPECT_TRUE(terminalCanMoveCursor("linux"));
}

}  // namespace
}  // namespace kestro::cli
