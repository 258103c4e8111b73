/*
 * Checks that a text is turned into "input text" shell commands that stay within a size bound and
 * still type exactly that text. The tests play the device's part through typedBy, which undoes the
 * quoting, and compare the joined result with the original. A text that fits whole must give the
 * same single command as inputTextCommand.
 */
#include "adb/services/text_input.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kestro::adb {
namespace {

// What the device types for a command: each `input text '…'` run with its quoting undone and "%s"
// turned into a space, as the device's input tool does.
std::string typedBy(const std::string& command) {
    std::string typed;
    const std::string open = "input text '";
    for (size_t at = command.find(open); at != std::string::npos; at = command.find(open, at)) {
        at += open.size();
        std::string argument;
        for (;;) {
            // A quote inside the argument is written as four characters: close, escaped quote,
            // open again. This has to be tested before the lone quote, or the argument would end
            // at the first of the four.
            if (command.compare(at, 4, "'\\''") == 0) {
                argument += '\'';
                at += 4;
            } else if (command[at] == '\'') {
                ++at;
                break;
            } else {
                argument += command[at++];
            }
        }
        // Done for each argument before joining, so a "%" that ends one run and an "s" that begins
        // the next stay literal, as they do on the device.
        for (size_t p = argument.find("%s"); p != std::string::npos; p = argument.find("%s", p + 1)) argument.replace(p, 2, " ");
        typed += argument;
    }
    return typed;
}

TEST(InputTextCommandsTest, ATextThatFitsIsOneCommandAsBefore) {
    // The bound is 4069, and the 4000 letters need 4013 with the 13 characters of the command
    // around them, so even the longest text here stays whole.
    for (const std::string& text : std::vector<std::string>{"", "a", "100% it's", "a%sb", std::string(4000, 'x')}) {
        EXPECT_EQ(inputTextCommands(text, 4096 - 27), std::vector<std::string>{inputTextCommand(text)}) << text;
    }
}

// The bound is met by every command, whatever the text's escapes cost, and the pieces together
// type the text exactly.
TEST(InputTextCommandsTest, ALongTextIsCutIntoCommandsWithinTheBound) {
    std::string mixed;
    while (mixed.size() < 4070) mixed += "Hello, it's 100%s done; ";
    mixed.resize(4070);
    std::string percents;
    for (int k = 0; k < 800; ++k) percents += "%s";
    const std::string texts[] = {std::string(4070, 'a'), std::string(4070, ' '), std::string(2000, '\''), percents, mixed};
    for (size_t bound : {size_t(32), size_t(100), size_t(4096 - 27), size_t(65536)}) {
        for (const std::string& text : texts) {
            SCOPED_TRACE("bound " + std::to_string(bound) + ", text of " + std::to_string(text.size()));
            auto commands = inputTextCommands(text, bound);
            std::string typed;
            for (const std::string& command : commands) {
                EXPECT_LE(command.size(), bound);
                EXPECT_EQ(command.rfind("input text '", 0), 0u) << command;
                typed += typedBy(command);
            }
            EXPECT_EQ(typed, text);
            // Guards against a bound that is ignored: 4070 letters need 4083 characters, so at
            // 4069 there must be at least two commands.
            if (inputTextCommand(text).size() > bound) EXPECT_GT(commands.size(), 1u);
        }
    }
}

TEST(InputTextCommandsTest, ABoundTooSmallForOneCharacterIsRefused) {
    EXPECT_THROW(inputTextCommands("%s%s%s%s", 31), std::invalid_argument);
    // A small bound is no error in itself: this command is exactly 15 characters long.
    EXPECT_EQ(inputTextCommands("ab", 15), std::vector<std::string>{"input text 'ab'"}) << "it fits whole";
}

}  // namespace
}  // namespace kestro::adb
