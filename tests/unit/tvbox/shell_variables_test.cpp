// Shell variables, assignments and command substitution, up to the one-line script a client sends
// to type through the helper input method and put the previous method back.

#include "tvbox/shell.h"

#include "fake_box.h"

#include "../../support/apk_builder.h"

namespace kestro::tvbox::testing {
namespace {


TEST(ShellVariables, ExpansionAssignmentAndSubstitution) {
    const LineCase cases[] = {
        {"x=1; echo $x", "1\n", 0},
        {"x=a; echo \"${x}b\" $xb", "ab\n", 0},
        {"a=1; a=$a$a; echo $a ${a}", "11 11\n", 0},
        {"x='a  b'; echo $x; echo \"$x\"", "a b\na  b\n", 0},
        {"e=; echo a $e b; echo a \"$e\" b", "a b\na  b\n", 0},
        {"echo [$unset]", "[]\n", 0},
        {"x=1 echo [$x]", "[]\n", 0},  // an assignment before a command does not set the shell's variable
        {"v=$(echo hi); echo \"[$v]\"", "[hi]\n", 0},
        {"echo $(echo a    b)", "a b\n", 0},
        {"echo \"$(echo '  a  b ')\"", "  a  b \n", 0},
        {"echo \"$(echo one; echo two)\"", "one\ntwo\n", 0},
        {"echo $(echo $(echo deep))", "deep\n", 0},
        {"echo x$(echo)y", "xy\n", 0},
        {"echo $(echo hidden >/dev/null)", "\n", 0},
        {"x=$(false); echo $?", "1\n", 0},
        {"x=$(true) || echo never; echo $?", "0\n", 0},
        {"x=$(nosuch) || echo failed", "sh: nosuch: not found\nfailed\n", 0},
        {"x=$(nosuch 2>&1); echo \"<$x>\"", "<sh: nosuch: not found>\n", 0},
        {"x=$(exit 3); echo $?; echo after", "3\nafter\n", 0},
        {"x=inner; y=$(x=changed; echo $x); echo $x $y", "inner changed\n", 0},
        {"false; rc=$?; echo $rc; exit $rc", "1\n", 1},
        {"echo '$x' \"\\$x\" $", "$x $x $\n", 0},
        {"echo a=b; 'x'=1", "a=b\nsh: x=1: not found\n", 127},
        // lines that do not parse run nothing
        {"echo ok; echo ${x", "sh: syntax error: missing '}'\n", 2},
        {"echo ok; echo ${1x}", "sh: ${1x}: bad substitution\n", 2},
        {"echo ok; echo $(echo", "sh: syntax error: unterminated command substitution\n", 2},
        {"echo ok; echo $((1+1))", "sh: arithmetic expansion is not supported by this shell\n", 2},
        {"echo ok; echo $(echo a | cat)", "sh: '|' (pipes) is not supported by this shell\n", 2},
        {"echo ok; echo $(echo ')')", "ok\n)\n", 0},
    };
    for (const auto& c : cases) {
        FakeBox box;
        expectLine(box, c);
    }
}

TEST(ShellVariables, SubstitutionsNestOnlySoDeep) {
    auto nested = [](int depth) {
        std::string line = "echo x";
        for (int k = 0; k < depth; ++k) line = "echo $(" + line + ")";
        return line;
    };
    FakeBox box;
    EXPECT_EQ(runOk(box, nested(16)).output(), "x\n");
    ShellRun tooDeep = runOk(box, nested(17));
    EXPECT_EQ(tooDeep.output(), "sh: syntax error: command substitutions nested too deeply\n");
    EXPECT_EQ(tooDeep.status, 2);
}

// What a client sends to type any text: remember the selected method, select the helper, type,
// and select the remembered one again whatever typing did.
std::string typeThroughTheHelper(const std::string& argument) {
    return "prev=$(settings get secure default_input_method); "
           "ime enable io.appium.settings/.UnicodeIME >/dev/null; "
           "ime set io.appium.settings/.UnicodeIME >/dev/null; "
           "input text '" + argument + "'; rc=$?; "
           "ime set \"$prev\" >/dev/null; exit $rc";
}

void installHelper(FakeBox& box) {
    box.writeFile("/data/local/tmp/helper.apk", kestro::testing::apkWithManifest("io.appium.settings", 57));
    ShellRun install = runOk(box, "pm install -r /data/local/tmp/helper.apk");
    ASSERT_EQ(install.output(), "Success\n");
}

TEST(ShellVariables, TheHelperScriptTypesAnyTextAndPutsThePreviousMethodBack) {
    FakeBox box;
    installHelper(box);
    ShellRun run = runOk(box, typeThroughTheHelper("&T2BZff8MThZ1TA-%sand%sEnglish"));
    EXPECT_EQ(run.output(), "");
    EXPECT_EQ(run.status, 0);
    auto typed = box.eventsNamed("text");
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0]["text"], "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C and English");
    EXPECT_EQ(typed[0]["ime"], "io.appium.settings/.UnicodeIME");
    EXPECT_EQ(box.device().selectedInputMethod(), "com.android.inputmethod.latin/.LatinIME");

    // Typing that fails (text the input tool cannot take) still puts the method back, and the
    // script's status is that of `input`.
    ShellRun failed = runOk(box, typeThroughTheHelper("\xE4\xBD\xA0"));
    EXPECT_EQ(failed.status, 255);
    EXPECT_TRUE(startsWith(failed.output(), "Exception occurred while executing 'text':\n")) << failed.output();
    EXPECT_EQ(box.eventsNamed("text").size(), 1u);
    EXPECT_EQ(box.device().selectedInputMethod(), "com.android.inputmethod.latin/.LatinIME");
}

TEST(ShellVariables, WithoutTheHelperTheScriptFailsBeforeTyping) {
    FakeBox box;
    ShellRun run = runOk(box, typeThroughTheHelper("&T2BZfQ-"));
    // `ime set` of a method the box does not have fails, but the script goes on: `input text`
    // then types the encoded form as it stands, with the box's own keyboard.
    EXPECT_EQ(run.output(), "Unknown input method io.appium.settings/.UnicodeIME cannot be enabled for user #0\n"
                            "Unknown input method io.appium.settings/.UnicodeIME cannot be selected for user #0\n");
    EXPECT_EQ(box.typedText(), "&T2BZfQ-");
    EXPECT_EQ(box.device().selectedInputMethod(), "com.android.inputmethod.latin/.LatinIME");
}

}  // namespace
}  // namespace kestro::tvbox::testing
