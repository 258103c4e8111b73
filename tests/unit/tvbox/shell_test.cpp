// The shell's grammar and built-ins against one fake box: quoting, redirections and substitutions
// interact, so their cases stay together.

#include "tvbox/shell.h"

#include "fake_box.h"

#include "../../support/test_files.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

namespace kestro::tvbox::testing {
namespace {
using kestro::testing::storedZip;

// The order of the redirections sends both streams of pm to the log, because 2>&1 copies the first
// stream after it already points at the file. The echo has to follow pm directly, since $? holds
// the status of the last command, and it appends with >> so that the verdict above it survives.
// The closing cat sets the status of the whole script, so a failed install shows only in the
// KESTRO_EXIT line.
const std::string kInstallScript =
    "rm -f /data/local/tmp/kestro_install.log; pm install -r /data/local/tmp/kestro_install.apk > "
    "/data/local/tmp/kestro_install.log 2>&1; echo KESTRO_EXIT=$? >> /data/local/tmp/kestro_install.log; cat "
    "/data/local/tmp/kestro_install.log";
// With the error stream discarded, a missing log yields empty output, and only cat's status 1
// tells it from a log that exists but is empty.
const std::string kLogQuery = "cat /data/local/tmp/kestro_install.log 2>/dev/null";
// The -f keeps this silent with status 0 even when one of the files was never created.
const std::string kCleanUp = "rm -f /data/local/tmp/kestro_install.apk /data/local/tmp/kestro_install.log";
const std::string kApkPath = "/data/local/tmp/kestro_install.apk";

// The manifest entry sits at the top level of the archive, which is what the package check looks
// for: the install cases refuse an archive that has it only under res/.
std::string validApk() {
    return storedZip({{"AndroidManifest.xml", "<manifest package=\"tv.kestro.demo\"/>"}, {"classes.dex", "dex\n035"}});
}


// ---------------------------------------------------------------------------------------------


TEST(ShellCommandLine, OutputAndStatusOfEachLine) {
    // Two cases share this text: cat alone on the missing file, and cat that reports the missing
    // file and still prints the next one, ending with status 1.
    const std::string missingError = "cat: /data/local/tmp/missing: No such file or directory\n";
    // The expected output holds both streams, so error messages show up unless the line redirects
    // them. Redirections apply from left to right: "> /dev/null 2>&1" silences both streams, while
    // "2>&1 >/dev/null" leaves errors on the original output. The lists && and || have equal rank
    // and group from the left, so "false || false && echo never" prints nothing and leaves 1 in
    // $?. Status 127 means an unknown command, and 2 a line that was refused before any part of it
    // ran.
    const LineCase cases[] = {
        // words and quoting
        {"echo hello   world", "hello world\n", 0},
        {"echo -n a b", "a b", 0},
        {"echo -e 'a\\tb'", "a\tb\n", 0},
        {"echo -x", "-x\n", 0},
        {R"(echo 'a  b' "c\"d\\e\q" f\ g)", "a  b c\"d\\e\\q f g\n", 0},
        {R"(echo 'it'\''s')", "it's\n", 0},
        {"echo 'a\"b' \"a'b\"", "a\"b a'b\n", 0},
        {R"(echo "\$? is $?" '$?')", "$? is 0 $?\n", 0},
        {"echo a\\\nb", "ab\n", 0},
        {"echo one;echo two\necho three", "one\ntwo\nthree\n", 0},
        {"echo a # a comment", "a\n", 0},
        {"echo a#b", "a#b\n", 0},
        {"echo '' x", " x\n", 0},
        // status, $? and the and-or lists
        {"false; echo $?", "1\n", 0},
        {"false; echo \"status:$?\"", "status:1\n", 0},
        {"true && echo yes || echo no", "yes\n", 0},
        {"false && echo yes || echo no", "no\n", 0},
        {"false || false && echo never; echo $?", "1\n", 0},
        {"false && echo never", "", 1},
        {"true &&\necho continued", "continued\n", 0},
        {"exit 3; echo unreachable", "", 3},
        {"false; exit", "", 1},
        {"nosuch arg; echo s=$?", "sh: nosuch: not found\ns=127\n", 0},
        {"nosuch", "sh: nosuch: not found\n", 127},
        // redirections that leave no file
        {"nosuch 2>/dev/null; echo $?", "127\n", 0},
        {"echo hidden >/dev/null; echo shown", "shown\n", 0},
        {"nosuch > /dev/null 2>&1", "", 127},
        {"nosuch 2>&1 >/dev/null", "sh: nosuch: not found\n", 127},
        {"echo gone 1>&-", "", 0},
        {"echo a 2>&3", "sh: 3: bad file descriptor\n", 1},
        // files
        {"cat /data/local/tmp/hello.txt", "hi\n", 0},
        {"cat data/local/tmp/hello.txt ./data/local/tmp/hello.txt", "hi\nhi\n", 0},
        {"cat /data/local/tmp/missing", missingError, 1},
        {"cat /data/local/tmp/missing 2>/dev/null", "", 1},
        {"cat /data/local/tmp/missing /data/local/tmp/hello.txt", missingError + "hi\n", 1},
        {"cat /data/local/tmp", "cat: /data/local/tmp: Is a directory\n", 1},
        {"ls /data/local/tmp", "hello.txt\n", 0},
        {"ls /data/local", "tmp\n", 0},
        {"ls /data/local/tmp/missing", "ls: /data/local/tmp/missing: No such file or directory\n", 1},
        // properties and sleep
        {"getprop ro.product.model", "TestBox\n", 0},
        {"getprop", "[ro.build.version.release]: [11]\n[ro.product.model]: [TestBox]\n", 0},
        {"getprop no.such.prop", "\n", 0},
        {"getprop no.such.prop fallback", "fallback\n", 0},
        {"sleep 0; echo done", "done\n", 0},
        {"sleep 0.01s", "", 0},
        {"sleep soon", "sleep: invalid number 'soon'\n", 1},
        {"sleep", "sleep: Needs 1 argument\n", 1},
        // input redirection: adb appends "</dev/null" to its clean-up; nothing reads standard input
        {"echo in </dev/null", "in\n", 0},
        {"echo in 0</dev/null; echo $?", "in\n0\n", 0},
        {"echo in <missing.txt", "sh: can't open missing.txt: No such file or directory\n", 1},
        {"echo in <<EOF", "sh: '<<' is not supported by this shell\n", 2},
        // lines that do not parse run nothing at all
        {"echo a | cat", "sh: '|' (pipes) is not supported by this shell\n", 2},
        {"echo a & echo b", "sh: '&' (background jobs) is not supported by this shell\n", 2},
        {"echo `id`", "sh: backquoted command substitution (use $(...)) is not supported by this shell\n", 2},
        {"echo 'open", "sh: syntax error: unterminated quoted string\n", 2},
        {"echo \"open", "sh: syntax error: unterminated quoted string\n", 2},
        {"&& echo a", "sh: syntax error: '&&' unexpected\n", 2},
        {"echo a; ; echo b", "sh: syntax error: ';' unexpected\n", 2},
        {"echo a >", "sh: syntax error: redirection without a target\n", 2},
        {"echo a ||", "sh: syntax error: unexpected end of input\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A new box for each case keeps files from leaking between lines; the ls cases depend on
        // hello.txt being the only entry in its folder.
        FakeBox box;
        box.writeFile("/data/local/tmp/hello.txt", "hi\n");
        ShellRun run = runOk(box, c.line);
        EXPECT_EQ(run.output(), c.output);
        EXPECT_EQ(run.status, c.status);
        // Events stand for things done to the device, such as installs, keys, text and reboots.
        // Plain shell work must leave that list empty, whether the line succeeds or fails.
        EXPECT_TRUE(box.events.empty());
    }
}

// Adds a look at one file after the line has run, since output and status alone cannot show what a
// redirection or rm did to the disk.
struct FileCase {
    std::string line;
    std::string output;
    int status;
    // Where a command is meant to fail, this often names the untouched hello.txt, to show that the
    // failure changed nothing there.
    std::string devicePath;
    std::optional<std::string> content;  // nothing: the file must not exist
};

// Redirection targets are opened before the command is looked up, so "nosuch 2>&1 > e" leaves an
// empty file behind although the error went to the output. Targets are expanded like other words,
// which turns "o$?" into o0. A relative target starts at the top of the data folder, and missing
// parent folders are created.
TEST(ShellCommandLine, FilesWrittenAndRemoved) {
    const std::string hello = "/data/local/tmp/hello.txt";
    const FileCase cases[] = {
        {"echo one > /data/local/tmp/f; echo two >> /data/local/tmp/f; cat /data/local/tmp/f", "one\ntwo\n", 0,
         "/data/local/tmp/f", "one\ntwo\n"},
        {"echo new > /data/local/tmp/hello.txt", "", 0, hello, "new\n"},
        {"> /data/local/tmp/hello.txt", "", 0, hello, ""},
        {"echo x > new/dir/file.txt", "", 0, "/new/dir/file.txt", "x\n"},
        {"echo x >/data/local/tmp/o$?", "", 0, "/data/local/tmp/o0", "x\n"},
        {"echo $? > /data/local/tmp/s; false; echo $? >> /data/local/tmp/s", "", 0, "/data/local/tmp/s", "0\n1\n"},
        {"nosuch > /data/local/tmp/e 2>&1", "", 127, "/data/local/tmp/e", "sh: nosuch: not found\n"},
        {"nosuch 2>&1 > /data/local/tmp/e", "sh: nosuch: not found\n", 127, "/data/local/tmp/e", ""},
        {"cat /data/local/tmp/missing 2> /data/local/tmp/e", "", 1, "/data/local/tmp/e",
         "cat: /data/local/tmp/missing: No such file or directory\n"},
        {"echo a > /data/local/tmp", "sh: can't create /data/local/tmp: Is a directory\n", 1, hello, "hi\n"},
        {"rm /data/local/tmp/hello.txt", "", 0, hello, std::nullopt},
        {"rm /data/local/tmp/missing", "rm: /data/local/tmp/missing: No such file or directory\n", 1, hello, "hi\n"},
        {"rm -f /data/local/tmp/missing /data/local/tmp/hello.txt", "", 0, hello, std::nullopt},
        {"rm -f", "", 0, hello, "hi\n"},
        {"rm /data/local/tmp", "rm: /data/local/tmp: Is a directory\n", 1, hello, "hi\n"},
        {"rm -rf /data/local/tmp", "", 0, hello, std::nullopt},
        {"rm -r -f /data/local", "", 0, hello, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FakeBox box;
        box.writeFile(hello, "hi\n");
        ShellRun run = runOk(box, c.line);
        EXPECT_EQ(run.output(), c.output);
        EXPECT_EQ(run.status, c.status);
        // Both sides are optionals, so an emptied file and a removed one stay distinct: ">
        // hello.txt" must give an empty string, and rm must give no value.
        EXPECT_EQ(box.readFile(c.devicePath), c.content);
    }
}

TEST(ResolveDevicePath, MapsDevicePathsIntoTheDataFolder) {
    FakeBox box;
    // A reference into the box, so it is valid only while the box lives.
    const fs::path& root = box.dataRoot();
    // The link lies inside the data folder but leads out of it. The cases through it show that
    // resolving has to follow links on disk and not just tidy up the text of the path.
    fs::create_symlink(box.outside(), root / "data/link");
    // Empty and "." parts drop out, and ".." removes the part before it: "/a/../b" goes a, back to
    // the top, then b. A path that climbs above the top is refused, not held at the top as a real
    // root would do: "/data/local/../../../etc/passwd" has two names but three steps up. An empty
    // path gives nothing, while "/" gives the data folder itself.
    const std::pair<std::string, std::optional<fs::path>> cases[] = {
        {"/data/local/tmp/x.apk", root / "data/local/tmp/x.apk"},
        {"x.apk", root / "x.apk"},
        {"./a/./b", root / "a/b"},
        {"//a//b/", root / "a/b"},
        {"/a/../b", root / "b"},
        {"/", root},
        {"/..", std::nullopt},
        {"..", std::nullopt},
        {"/a/../../b", std::nullopt},
        {"/data/local/../../../etc/passwd", std::nullopt},
        {"", std::nullopt},
        {"/data/link", std::nullopt},
        {"/data/link/box/data", std::nullopt},
    };
    for (const auto& [devicePath, expected] : cases) {
        SCOPED_TRACE(devicePath);
        // Compares optionals, so a refused path must come back as no value and not as an empty
        // path.
        EXPECT_EQ(resolveDevicePath(root, devicePath), expected);
    }
}

TEST(ShellCommandLine, NothingOutsideTheDataFolderIsReachable) {
    FakeBox box;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // first line runs.
    std::ofstream(box.outside() / "secret.txt") << "secret\n";
    fs::create_symlink(box.outside(), box.dataRoot() / "data/link");
    // These attempts go out by "..", by the link, and for reading, listing, writing, appending and
    // removing. The -f of rm hides a missing file but not a refusal. "rm -rf /" is refused even
    // though "/" resolves to a valid folder, because it would delete the data folder itself.
    const LineCase cases[] = {
        {"cat /../secret.txt", "cat: /../secret.txt: Permission denied\n", 1},
        {"cat ../secret.txt", "cat: ../secret.txt: Permission denied\n", 1},
        {"cat /data/link/secret.txt", "cat: /data/link/secret.txt: Permission denied\n", 1},
        {"ls /..", "ls: /..: Permission denied\n", 1},
        {"echo x > /../secret.txt", "sh: can't create /../secret.txt: Permission denied\n", 1},
        {"echo x >> /data/link/secret.txt", "sh: can't create /data/link/secret.txt: Permission denied\n", 1},
        {"echo x > /data/link/new.txt", "sh: can't create /data/link/new.txt: Permission denied\n", 1},
        {"rm -rf /../secret.txt", "rm: /../secret.txt: Permission denied\n", 1},
        {"rm -rf /data/link/secret.txt", "rm: /data/link/secret.txt: Permission denied\n", 1},
        {"rm -rf /", "rm: /: Permission denied\n", 1},
    };
    // The lines share one box on purpose, so the checks after the loop see the combined effect of
    // all of them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ShellRun run = runOk(box, c.line);
        EXPECT_EQ(run.output(), c.output);
        EXPECT_EQ(run.status, c.status);
    }
    std::ifstream secret(box.outside() / "secret.txt");
    std::string content;
    std::getline(secret, content);
    EXPECT_EQ(content, "secret");
    // A refused redirection must not leave even an empty file behind at the far end of the link.
    EXPECT_FALSE(fs::exists(box.outside() / "new.txt"));
    // Guards against "rm -rf /" printing its refusal but deleting the folder anyway.
    EXPECT_TRUE(fs::is_directory(box.dataRoot()));
}

// ---------------------------------------------------------------------------------------------

struct InstallCase {
    std::string name;
    // No value and an empty string are separate cases: a missing file gives INVALID_URI, an empty
    // one gives the not-an-APK failure.
    std::optional<std::string> apk;  // nothing: no file at the package path
    std::string failure;             // the package manager's configured failure
    // This is the complete expected output when outputEnd is empty, and otherwise only its
    // beginning.
    std::string outputStart;
    // Used for verdicts with a varying part in the middle, where only the text on either side can
    // be fixed.
    std::string outputEnd;
};

TEST(ShellInstall, InstallScriptReportsTheVerdictAndExitStatus) {
    // Stops after "vmdl" because the name of the staging folder goes on with text the test does
    // not pin down; outputEnd takes over at ".tmp".
    const std::string notApk = "Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse /data/app/vmdl";
    // Cutting ten bytes off the front leaves the directory at the end of the archive readable, but
    // the offsets stored in it now point ten bytes too far, so a check that only searches for the
    // end record would wrongly accept this file.
    std::string shifted = validApk().substr(10);
    const InstallCase cases[] = {
        {"valid package", validApk(), "", "Success\nKESTRO_EXIT=0\n", ""},
        {"manifest after other entries, archive comment",
         storedZip({{"res/layout/main.xml", "<x/>"}, {"AndroidManifest.xml", "<manifest/>"}}, "signed"),
         "", "Success\nKESTRO_EXIT=0\n", ""},
        {"archive without a manifest", storedZip({{"res/AndroidManifest.xml", "<manifest/>"}}), "", notApk,
         ".tmp/base.apk]\nKESTRO_EXIT=1\n"},
        {"text file", std::string("not a zip at all\n"), "", notApk, ".tmp/base.apk]\nKESTRO_EXIT=1\n"},
        {"empty file", std::string(), "", notApk, ".tmp/base.apk]\nKESTRO_EXIT=1\n"},
        {"directory offsets that point nowhere", shifted, "", notApk, ".tmp/base.apk]\nKESTRO_EXIT=1\n"},
        {"missing file", std::nullopt, "", "Failure [INSTALL_FAILED_INVALID_URI]\nKESTRO_EXIT=1\n", ""},
        {"configured storage failure", validApk(), "INSTALL_FAILED_INSUFFICIENT_STORAGE",
         "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\nKESTRO_EXIT=1\n", ""},
        {"configured downgrade failure", validApk(), "INSTALL_FAILED_VERSION_DOWNGRADE",
         "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\nKESTRO_EXIT=1\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBox box;
        // An empty string configures no failure and leaves the verdict to the check of the file.
        // The configured failures are paired with a valid package, so that the failure is the only
        // reason to refuse it.
        box.packageManagerOptions.failure = c.failure;
        if (c.apk) box.writeFile(kApkPath, *c.apk);
        // If the script did not replace the old log, this text would turn up in the output and
        // break the comparison of its start.
        box.writeFile("/data/local/tmp/kestro_install.log", "left over from an earlier install\n");

        ShellRun run = runOk(box, kInstallScript);
        const std::string output = run.output();
        EXPECT_TRUE(startsWith(output, c.outputStart)) << output;
        EXPECT_TRUE(endsWith(output, c.outputEnd)) << output;
        // Without an expected ending, the endsWith check above passes for any output, so this
        // branch demands an exact match.
        if (c.outputEnd.empty()) {
            EXPECT_EQ(output, c.outputStart);
        }
        EXPECT_EQ(run.status, 0);  // the status of the final cat
        // Nothing may reach the client except through the log, so the file and the output have to
        // be identical.
        EXPECT_EQ(box.readFile("/data/local/tmp/kestro_install.log"), output);

        auto installs = box.eventsNamed("install");
        // An install is recorded whether it succeeded or not, even with no file at the path. The
        // assertion also protects the installs[0] reads below.
        ASSERT_EQ(installs.size(), 1u);
        EXPECT_EQ(installs[0].at("path"), kApkPath);
        // The verdict is the first line without its newline: "Success\nKESTRO_EXIT=0\n" gives
        // "Success".
        EXPECT_EQ(installs[0].at("verdict"), output.substr(0, output.find('\n')));

        // A later query returns the same text, so a client that missed the script's output can
        // still fetch the result.
        ShellRun poll = runOk(box, kLogQuery);
        EXPECT_EQ(poll.output(), output);
        ShellRun cleanUp = runOk(box, kCleanUp);
        EXPECT_EQ(cleanUp.output(), "");
        EXPECT_EQ(cleanUp.status, 0);
        EXPECT_FALSE(box.readFile(kApkPath));
        // After the clean-up the query is silent with status 1, which is how a client can tell
        // that no log exists.
        ShellRun pollAfterCleanUp = runOk(box, kLogQuery);
        EXPECT_EQ(pollAfterCleanUp.output(), "");
        EXPECT_EQ(pollAfterCleanUp.status, 1);
    }
}

TEST(ShellInstall, InstallTakesTheConfiguredTimeAndGoesOnAfterADroppedConnection) {
    FakeBox box;
    // The delay of 0.2 seconds is the 200 milliseconds checked below. Only a lower bound is
    // tested, so a slow machine does not fail the test.
    box.packageManagerOptions.installSeconds = 0.2;
    box.packageManagerOptions.dropConnection = true;
    box.writeFile(kApkPath, validApk());
    auto start = Clock::now();
    ShellRun run = runOk(box, kInstallScript);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(box.drops, 1);
    // The box finishes the install and writes its log although the client is gone.
    EXPECT_EQ(box.readFile("/data/local/tmp/kestro_install.log"), "Success\nKESTRO_EXIT=0\n");
}

TEST(ShellInstall, InstallWithoutAPackageIsAUsageError) {
    FakeBox box;
    // The -r is an option and not a path, so no package is named; the command stops with status 1
    // before it records an install.
    ShellRun run = runOk(box, "pm install -r");
    EXPECT_EQ(run.output(), "Error: must either specify a package size or an APK file\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(box.events.empty());
}

// ---------------------------------------------------------------------------------------------

TEST(ShellInput, KeyEventsRecordEachCode) {
    // Names work with or without the KEYCODE_ prefix, and a bare number is the code itself. That
    // makes "0" code 0 but KEYCODE_0 code 7. Letters run on from A at 29, so Z is 29 + 25 = 54. A
    // long press is still recorded as one event.
    const std::pair<std::string, std::vector<int>> cases[] = {
        {"input keyevent 3", {3}},
        {"input keyevent KEYCODE_POWER KEYCODE_DPAD_UP KEYCODE_DPAD_DOWN KEYCODE_DPAD_LEFT KEYCODE_DPAD_RIGHT "
         "KEYCODE_DPAD_CENTER KEYCODE_BACK KEYCODE_HOME KEYCODE_MENU KEYCODE_VOLUME_UP KEYCODE_VOLUME_DOWN "
         "KEYCODE_VOLUME_MUTE KEYCODE_ENTER",
         {26, 19, 20, 21, 22, 23, 4, 3, 82, 24, 25, 164, 66}},
        {"input keyevent POWER HOME 'KEYCODE_MEDIA_PLAY_PAUSE'", {26, 3, 85}},
        {"input keyevent KEYCODE_0 KEYCODE_9 KEYCODE_A Z 0 300", {7, 16, 29, 54, 0, 300}},
        {"input keyevent --longpress KEYCODE_POWER", {26}},
        {"input keyevent 24; input keyevent 25", {24, 25}},
    };
    for (const auto& [line, codes] : cases) {
        SCOPED_TRACE(line);
        FakeBox box;
        ShellRun run = runOk(box, line);
        EXPECT_EQ(run.output(), "");
        EXPECT_EQ(run.status, 0);
        std::vector<int> recorded;
        for (const auto& event : box.eventsNamed("key")) recorded.push_back(event.at("code").get<int>());
        EXPECT_EQ(recorded, codes);
        // The loop above looks only at key events; this total shows that nothing else was recorded
        // beside them.
        EXPECT_EQ(box.events.size(), codes.size());
    }
}

TEST(ShellInput, BadKeyEventsRecordNothing) {
    // All codes are checked before the first is recorded, so "3 KEYCODE_NOPE" does not press 3. A
    // number has to be digits to its end, which rules out "3x".
    const LineCase cases[] = {
        {"input keyevent 3 KEYCODE_NOPE", "Error: Unknown key code: KEYCODE_NOPE\n", 1},
        {"input keyevent 3x", "Error: Unknown key code: 3x\n", 1},
        {"input keyevent", "Error: Argument expected after \"keyevent\"\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FakeBox box;
        ShellRun run = runOk(box, c.line);
        EXPECT_EQ(run.output(), c.output);
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(box.events.empty());
    }
}

// What a client sends for a text (a space as "%s", "'" as '\'' inside the quotes, and a "%" that
// the text follows with "s" split across two runs) arrives on the TV exactly as the user typed it.
TEST(ShellInput, EscapedTextArrivesAsTyped) {
    // The shell removes the quotes first, then input turns "%s" into a space, scanning from the
    // left. In '50%%sit'\''s' the first "%" is followed by another "%" and stays, the second forms
    // "%s", and the result is "50% it's". The pair is not recognised across two runs, so '%'
    // followed by 's' types a literal "%s". An upper-case "%S" stays as it is.
    const std::pair<std::string, std::string> cases[] = {
        {R"(input text '50%%sit'\''s')", "50% it's"},
        {"input text '100%'", "100%"},
        {"input text 'a%sb'", "a b"},
        {R"(input text 'it'\''s')", "it's"},
        {"input text '%' && input text 's'", "%s"},
        {"input text 'a%' && input text 'sb'", "a%sb"},
        {"input text '%%' && input text 's'", "%%s"},
        // Android's own rule on unescaped input: each "%s" pair from the left, nothing else.
        {"input text '%%s'", "% "},
        {"input text %s%s", "  "},
        {"input text '%%%'", "%%%"},
        {"input text 'a%Sb%n'", "a%Sb%n"},
        {"input text \"say \\\"hi\\\"\"", "say \"hi\""},
    };
    for (const auto& [line, typed] : cases) {
        SCOPED_TRACE(line);
        FakeBox box;
        ShellRun run = runOk(box, line);
        EXPECT_EQ(run.output(), "");
        EXPECT_EQ(run.status, 0);
        // Joins the text of separate runs, which is what lets the split cases be compared with one
        // string.
        EXPECT_EQ(box.typedText(), typed);
    }
}

TEST(ShellInput, TextBeyondAsciiFailsAndTypesNothing) {
    FakeBox box;
    // The && chain shows three things at once: the first text is typed, the second fails on its
    // two bytes beyond ASCII, and the third is skipped because of that failure.
    ShellRun run = runOk(box, "input text 'ok' && input text 'caf\xC3\xA9' && input text 'never'");
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(startsWith(run.output(), "Exception occurred while executing 'text':\n"
                                         "java.lang.NullPointerException: Attempt to get length of null array\n"))
        << run.output();
    EXPECT_EQ(box.typedText(), "ok");

    // A second box, because the first already holds the event for "ok" and the check here is that
    // there are none.
    FakeBox quiet;
    ShellRun hidden = runOk(quiet, "input text '\xE7\x94\xB5\xE8\xA7\x86' 2>/dev/null");
    EXPECT_EQ(hidden.output(), "");  // the error text goes to standard error
    EXPECT_NE(hidden.status, 0);
    EXPECT_TRUE(quiet.events.empty());
}

TEST(ShellInput, EachInputRunTakesTheConfiguredTime) {
    FakeBox box;
    // The delay applies to each run of input, so two runs of 0.1 seconds must take at least 200
    // milliseconds together.
    box.inputDelay = 0.1;
    auto start = Clock::now();
    ShellRun run = runOk(box, "input keyevent 3; input text 'a'");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(box.events.size(), 2u);
}

TEST(ShellReboot, RecordsTheRebootAndRunsNothingAfterIt) {
    FakeBox box;
    // The ";" would normally run the echo whatever came before it, so the empty output shows that
    // reboot ends the line, with status 0.
    ShellRun run = runOk(box, "reboot; echo after");
    EXPECT_EQ(run.output(), "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(box.reboots, 1);
    ASSERT_EQ(box.events.size(), 1u);
    // Compares the whole object, so an added field in the reboot event would fail here.
    EXPECT_EQ(box.events[0], json({{"event", "reboot"}}));
}

// ---------------------------------------------------------------------------------------------

TEST(ShellStreaming, OutputOfEachCommandArrivesWhenItIsProduced) {
    FakeBox box;
    ShellRun run = runOk(box, "echo a; sleep 0.2; echo b");
    // Two separate chunks prove that output is not gathered until the line ends. It is an
    // assertion because the arrival times are read by index next.
    ASSERT_EQ(run.chunks, (std::vector<std::string>{"a\n", "b\n"}));
    EXPECT_GE(run.arrivals[1] - run.arrivals[0], std::chrono::milliseconds(200));
}

TEST(ShellStreaming, CancellingASleepEndsTheLine) {
    FakeBox box;
    // Declared before the run and passed by address, so it outlives the coroutine that is
    // connected to it.
    asio::cancellation_signal cancel;
    auto start = Clock::now();
    // Cancels once the first output is in, while the shell waits in `sleep 30`.
    ShellRun run = runShell(
        box, "echo a; sleep 30; echo b",
        [&cancel](asio::io_context& context) {
            // Posting puts the signal off to a later turn of the event loop. Sent straight from
            // the output callback, it would come before the shell has started to wait, with no
            // pending sleep to cancel.
            asio::post(context, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
        },
        &cancel);
    // The limit is generous for slow machines but well below the 30 seconds that an uncancelled
    // sleep would take.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(run.output(), "a\n");
    // Rethrowing an empty exception pointer is not allowed, so the test has to stop here if the
    // run ended without an error.
    ASSERT_TRUE(run.error);
    // The code can only be read from the exception by throwing it again. An exception of another
    // type is not caught here and fails the test.
    try {
        std::rethrow_exception(run.error);
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

}  // namespace
}  // namespace kestro::tvbox::testing
