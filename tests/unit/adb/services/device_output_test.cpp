/*
 * Checks how raw shell output from a device becomes something that can be shown or acted on.
 * actionFailure() picks the line that explains a failure, deviceLine() turns device text into one
 * short line without control characters, and a status marker echoed after a command carries its
 * exit status inside the output. withStatusMarker() adds that echo, splitStatusMarker() takes the
 * status off again, and endsWithStatusLine() tells whether a complete status line has come in.
 * Each test is a table of outputs with the expected answer.
 */
#include "adb/services/device_output.h"

#include <gtest/gtest.h>

namespace kestro::adb {
namespace {

// Answers of real devices (and of the virtual box, which copies them) to `input text`,
// `input keyevent` and `reboot`, and the line that says what went wrong.
TEST(DeviceOutputTest, FindsTheLineThatSaysWhatWentWrong) {
    // The rows fix an order of preference. Blank lines and linker warnings are passed over, so an
    // exception printed after a warning is still found. "Exception occurred while executing" gives
    // way to the exception line below it and is the answer only when nothing better follows. Stack
    // frames and "Caused by:" lines do not replace the exception already found.
    struct Case {
        const char* what;
        std::string output;
        // Empty when the output shows no failure, which includes harmless text such as "Events
        // injected: 1"; not every line that is printed counts as an error.
        std::optional<std::string> failure;
    } cases[] = {
        {"nothing: it worked", "", std::nullopt},
        {"blank lines", "\n\r\n  \n", std::nullopt},
        {"linker warnings of an old box",
         "WARNING: linker: /system/lib/libhoudini.so has text relocations. This is wasting memory and prevents security "
         "hardening. Please fix.\nWARNING: linker: libdvm.so has text relocations.\n",
         std::nullopt},
        {"text beyond the key map",
         "Exception occurred while executing 'text':\n"
         "java.lang.NullPointerException: Attempt to get length of null array\n"
         "\tat com.android.server.input.InputShellCommand.sendText(InputShellCommand.java:224)\n"
         "\tat com.android.server.input.InputShellCommand.runText(InputShellCommand.java:196)\n"
         "\tat android.os.ShellCommand.exec(ShellCommand.java:44)\n",
         "java.lang.NullPointerException: Attempt to get length of null array"},
        {"injection refused",
         "java.lang.SecurityException: Injecting to another application requires INJECT_EVENTS permission\n"
         "\tat android.os.Parcel.createException(Parcel.java:2071)\n"
         "\tat android.os.Parcel.readException(Parcel.java:2039)\n"
         "Caused by: android.os.RemoteException: Remote stack trace:\n",
         "java.lang.SecurityException: Injecting to another application requires INJECT_EVENTS permission"},
        {"an old box's uncaught exception",
         "WARNING: linker: libdvm.so has text relocations.\n"
         "Exception in thread \"main\" java.lang.IllegalArgumentException: Unknown keycode\n"
         "\tat com.android.commands.input.Input.main(Input.java:88)\n",
         "Exception in thread \"main\" java.lang.IllegalArgumentException: Unknown keycode"},
        {"an exception report without the exception", "Exception occurred while executing 'keyevent':\n",
         "Exception occurred while executing 'keyevent':"},
        {"unknown command and usage",
         "Error: Unknown command: txt\n"
         "Usage: input [<source>] [-d DISPLAY_ID] <command> [<arg>...]\n"
         "The sources are:\n      dpad\n      keyboard\n",
         "Error: Unknown command: txt"},
        {"usage alone, as old boxes print it",
         "usage: input ...\n       input text <string>\n       input keyevent <key code number or name>\n",
         "usage: input ..."},
        {"the box's unknown key", "Error: Unknown key code: BLUE\n", "Error: Unknown key code: BLUE"},
        {"unknown keycode", "Unknown keycode: 999999\n", "Unknown keycode: 999999"},
        {"input missing", "/system/bin/sh: input: not found\n", "/system/bin/sh: input: not found"},
        {"input inaccessible", "/system/bin/sh: input: inaccessible or not found\n",
         "/system/bin/sh: input: inaccessible or not found"},
        {"reboot on a locked-down box", "reboot: Operation not permitted\n", "reboot: Operation not permitted"},
        {"reboot not executable", "/system/bin/sh: reboot: can't execute: Permission denied\n",
         "/system/bin/sh: reboot: can't execute: Permission denied"},
        {"killed", "Killed\n", "Killed"},
        {"Windows line ends", "Error: Argument expected after \"keyevent\"\r\n", "Error: Argument expected after \"keyevent\""},
        {"no line end", "reboot: Operation not permitted", "reboot: Operation not permitted"},
        {"something that says no failure", "Events injected: 1\n", std::nullopt},
        // A device's text cannot move the cursor, recolour the terminal or turn the line around.
        {"control characters", "Error: \x1B[31mred\x1B[0m\a here\n", "Error: [31mred[0m here"},
        {"reordering marks", "Error: \u202Eevil\u2066 text\n", "Error: evil text"},
        {"tabs inside", "Error:\tUnknown\tcommand\n", "Error: Unknown command"},
        {"invalid UTF-8", "Error: \xFF\xFE bytes\n", "Error: \uFFFD\uFFFD bytes"},
        {"a very long line", "Error: " + std::string(400, 'x') + "\n", "Error: " + std::string(153, 'x') + "…"},
    };
    // The line found is also made showable. Of an escape sequence only the escape character goes,
    // so "[31m" stays as plain text, and each invalid byte in the last rows becomes one U+FFFD.
    // The longest row is cut after 160 characters, 7 for "Error: " and 153 of the x's, and the
    // ellipsis comes on top of those.
    for (const auto& c : cases) EXPECT_EQ(actionFailure(c.output), c.failure) << c.what;
}

TEST(DeviceOutputTest, MakesADeviceTextOneShowableLine) {
    struct Case {
        std::string text;
        // Counts characters, not bytes: "客厅电视" is 12 bytes long in UTF-8 and still fits a limit of
        // 4. The ellipsis is not counted, so a cut line has max + 1 characters.
        size_t max;
        std::string line;
    } cases[] = {
        {"", 10, ""},
        {"  padded \n", 10, "padded"},
        {"two\nlines", 20, "two lines"},
        {"客厅电视", 4, "客厅电视"},
        {"客厅电视机", 4, "客厅电视…"},
        {"a😀b", 2, "a😀…"},
        {"\x01\x02\x7F\xC2\x85", 10, ""},  // C0, DEL and the C1 control NEL
        {"\u200Fleft\u200E", 10, "left"},
        {"\u061Cx\u202Ay\u202Cz\u2069", 10, "xyz"},
        {"\xE4\xBD", 10, "\uFFFD"},  // a cut-off character
    };
    // Without a third argument unshowable characters vanish and leave no gap, so "x", "y" and "z"
    // close up. A line break inside the text becomes a space, while blanks at the ends are
    // trimmed. The two bytes of a cut-off character give one U+FFFD together.
    for (const auto& c : cases) EXPECT_EQ(deviceLine(c.text, c.max), c.line) << c.text;
}

// A name keeps a mark where each unshowable character stood, so "a\x1b[2Jb" does not pass for
// "a[2Jb"; a replacement counts as one character towards the cut.
TEST(DeviceOutputTest, ReplacesUnshowableCharactersWhenAsked) {
    struct Case {
        std::string text;
        size_t max;
        std::string line;
    } cases[] = {
        {"\x1b[2J\a\u202E<b>电视</b>\u200F", 20, "\uFFFD[2J\uFFFD\uFFFD<b>电视</b>\uFFFD"},
        {" \ttab\n", 10, "tab"},  // blanks and line breaks are still spaces, trimmed at the ends
        {"\x01\x01\x01\x01", 3, "\uFFFD\uFFFD\uFFFD…"},
        {"\xC2\x85\u2066", 3, "\uFFFD\uFFFD"},
    };
    // Four control characters with a limit of 3 give three marks and an ellipsis, although the
    // same input would come out empty if they were dropped. NEL takes two bytes but is one
    // character, so it leaves one mark.
    for (const auto& c : cases) EXPECT_EQ(deviceLine(c.text, c.max, Unshowable::replaced), c.line) << c.text;
}

TEST(DeviceOutputTest, SplitsTheStatusLineFromTheOutput) {
    // The semicolon runs the echo whether or not the command succeeds, and $? must come directly
    // after it, since any command in between would replace the status.
    EXPECT_EQ(withStatusMarker("input text 'a'", "KESTRO_RC="), "input text 'a'; echo KESTRO_RC=$?");
    struct Case {
        std::string output;
        // What stands before the marker, with its own line end kept. If no valid status is found,
        // this is the whole output unchanged, broken marker included.
        std::string rest;
        // Empty when the digits are absent, are followed by other text or do not fit an int, as
        // with 99999999999999. A missing status is thus distinct from status 0.
        std::optional<int> status;
    } cases[] = {
        {"KESTRO_RC=0\n", "", 0},
        {"KESTRO_RC=0", "", 0},
        {"KESTRO_RC=1\r\n", "", 1},
        {"Error: Unknown command\nKESTRO_RC=1\n", "Error: Unknown command\n", 1},
        {"no newline at the endKESTRO_RC=255\n", "no newline at the end", 255},
        // The command's own output may mention the marker; the last status line counts.
        {"KESTRO_RC=7\nmore\nKESTRO_RC=0\n", "KESTRO_RC=7\nmore\n", 0},
        {"KESTRO_RC=\n", "KESTRO_RC=\n", std::nullopt},
        {"KESTRO_RC=1x\n", "KESTRO_RC=1x\n", std::nullopt},
        {"KESTRO_RC=99999999999999\n", "KESTRO_RC=99999999999999\n", std::nullopt},
        {"cut off before the status", "cut off before the status", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        // The marker need not start a line: output without a final newline runs straight into it,
        // and "no newline at the endKESTRO_RC=255" still splits into text and 255. A missing line
        // end after the digits is accepted here, unlike in endsWithStatusLine().
        auto split = splitStatusMarker(c.output, "KESTRO_RC=");
        EXPECT_EQ(split.output, c.rest) << c.output;
        EXPECT_EQ(split.status, c.status) << c.output;
    }
}

TEST(DeviceOutputTest, KnowsWhenTheOutputEndsWithAWholeStatusLine) {
    struct Case {
        std::string output;
        // True only when marker, digits and line end are the last thing in the output. Text after
        // the status line makes it false, and so does a number too large for a status.
        bool ends;
    } cases[] = {
        {"KESTRO_RC=0\n", true},
        {"KESTRO_RC=127\r\n", true},
        {"Error: Unknown command\nKESTRO_RC=1\n", true},
        {"no newline at the endKESTRO_RC=0\n", true},
        {"KESTRO_RC=0", false},  // the line may go on: "KESTRO_RC=0" could become "KESTRO_RC=01"
        {"KESTRO_RC=", false},
        {"KESTRO_RC=\n", false},
        {"KESTRO_RC=1x\n", false},
        {"KESTRO_RC=0\nmore\n", false},
        {"KESTRO_RC=99999999999999\n", false},
        {"RC=0\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(endsWithStatusLine(c.output, "KESTRO_RC="), c.ends) << c.output;
}

}  // namespace
}  // namespace kestro::adb
