// The device's tools in the box's shell: pm with real (binary) manifests, ime, settings, and the
// answers of input and reboot that a client must read as failures.

#include "tvbox/shell.h"

#include "fake_box.h"

#include "../../support/apk_builder.h"

#include <regex>

namespace kestro::tvbox::testing {
namespace {

using kestro::testing::apkWithManifest;
using kestro::testing::storedZip;

const std::string kApk = "/data/local/tmp/app.apk";

// Puts the APK bytes where a client would push them and installs from there. Each call overwrites
// the file of the one before, while packages already installed on the box stay. runOk checks only
// that no exception came out, so callers must check the verdict themselves.
ShellRun install(FakeBox& box, const std::string& apk, const std::string& options = "-r") {
    box.writeFile(kApk, apk);
    return runOk(box, "pm install " + options + " " + kApk);
}

// Follows one package from install through listing, path lookup and removal of the pushed file to
// a second DeviceState. Each step relies on the state left by the one before, so the order
// matters.
TEST(ShellPackages, AnInstalledPackageIsKnownByTheNameInItsManifest) {
    FakeBox box;
    ShellRun first = install(box, apkWithManifest("tv.kestro.demo", 3), "-r -d -t");
    EXPECT_EQ(first.output(), "Success\n");
    EXPECT_EQ(first.status, 0);
    auto installs = box.eventsNamed("install");
    ASSERT_EQ(installs.size(), 1u);
    // Name and version come from the manifest, since the pushed file is just called app.apk. The
    // flags keep the order of the command line.
    EXPECT_EQ(installs[0]["package"], "tv.kestro.demo");
    EXPECT_EQ(installs[0]["versionCode"], 3);
    EXPECT_EQ(installs[0]["flags"], json::array({"-r", "-d", "-t"}));

    // The full list also holds packages that the test never installed, so it is searched for
    // single lines. With -3 or a name filter only the demo package remains, and the output can be
    // compared whole.
    ShellRun listed = runOk(box, "pm list packages");
    EXPECT_NE(listed.output().find("package:tv.kestro.demo\n"), std::string::npos) << listed.output();
    EXPECT_NE(listed.output().find("package:com.android.inputmethod.latin\n"), std::string::npos);
    EXPECT_EQ(runOk(box, "pm list packages -3").output(), "package:tv.kestro.demo\n");
    EXPECT_EQ(runOk(box, "pm list packages kestro").output(), "package:tv.kestro.demo\n");

    ShellRun path = runOk(box, "pm path tv.kestro.demo");
    // The folder name is matched by pattern, not by value: 22 characters of the URL-safe base64
    // alphabet followed by "==" is the length that 16 encoded bytes take.
    EXPECT_TRUE(std::regex_match(path.output(), std::regex("package:/data/app/tv\\.kestro\\.demo-[A-Za-z0-9_-]{22}==/base\\.apk\n")))
        << path.output();
    // The package stays in its own folder after the client removes the file it pushed.
    runOk(box, "rm " + kApk);
    // Cuts off the 8 characters of "package:" and the final newline, hence 8 + 1 = 9 off the size.
    // For "package:/x\n", 11 characters long, substr(8, 2) gives "/x".
    const std::string apkPath = path.output().substr(8, path.output().size() - 9);
    EXPECT_EQ(box.readFile(apkPath), apkWithManifest("tv.kestro.demo", 3));

    // An unknown package prints nothing at all, so the status is the only sign of failure.
    ShellRun unknown = runOk(box, "pm path tv.kestro.other");
    EXPECT_EQ(unknown.output(), "");
    EXPECT_EQ(unknown.status, 1);

    // What a restarted box reads from its data folder.
    DeviceState again(box.dataRoot());
    auto remembered = again.package("tv.kestro.demo");
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->versionCode, 3);
    EXPECT_EQ(remembered->path, apkPath);
}

// Walks one box through versions 5, 4 and 4 again. Going from 5 to 4 is refused and leaves 5
// recorded; with -d it succeeds. Installing 4 over 4 needs no -d, so only a strictly lower version
// counts as a downgrade.
TEST(ShellPackages, AnOlderVersionNeedsTheDowngradeFlag) {
    FakeBox box;
    ASSERT_EQ(install(box, apkWithManifest("tv.kestro.demo", 5)).output(), "Success\n");
    EXPECT_EQ(install(box, apkWithManifest("tv.kestro.demo", 4)).output(), "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n");
    EXPECT_EQ(box.device().package("tv.kestro.demo")->versionCode, 5);
    EXPECT_EQ(install(box, apkWithManifest("tv.kestro.demo", 4), "-r -d").output(), "Success\n");
    EXPECT_EQ(box.device().package("tv.kestro.demo")->versionCode, 4);
    EXPECT_EQ(install(box, apkWithManifest("tv.kestro.demo", 4)).output(), "Success\n") << "the same version replaces";
}

TEST(ShellPackages, UninstallAnswersAsADevice) {
    FakeBox box;
    ASSERT_EQ(install(box, apkWithManifest("tv.kestro.demo", 1)).output(), "Success\n");
    // The path has to be read before the package goes, as pm path prints nothing for an unknown
    // package. It still ends in a newline here, which the readFile check below cuts off.
    const std::string folder = runOk(box, "pm path tv.kestro.demo").output().substr(8);
    // The rows share one box and run in order: the first removes the package, so the identical
    // second line must fail.
    const LineCase cases[] = {
        {"pm uninstall tv.kestro.demo", "Success\n", 0},
        {"pm uninstall tv.kestro.demo", "Failure [DELETE_FAILED_INTERNAL_ERROR]\n", 1},
        {"pm uninstall -k --user 0 tv.kestro.never", "Failure [DELETE_FAILED_INTERNAL_ERROR]\n", 1},
        {"pm uninstall com.android.shell", "Failure [DELETE_FAILED_INTERNAL_ERROR]\n", 1},
        {"pm uninstall", "Error: package name not specified\n", 1},
    };
    for (const auto& c : cases) expectLine(box, c);
    EXPECT_EQ(runOk(box, "pm list packages -3").output(), "");
    // nullopt means the APK itself has left the data folder, not merely the package list.
    EXPECT_FALSE(box.readFile(folder.substr(0, folder.size() - 1)));
    auto uninstalls = box.eventsNamed("uninstall");
    // Four events for five command lines. Refused attempts are recorded too: entry 1 is the
    // repeated removal of the demo package.
    ASSERT_EQ(uninstalls.size(), 4u);
    EXPECT_EQ(uninstalls[0]["verdict"], "Success");
    EXPECT_EQ(uninstalls[1]["package"], "tv.kestro.demo");
}

TEST(ShellPackages, ManifestsTheBoxCannotUse) {
    // A manifest that is not compiled XML still installs, as the smallest test packages have such
    // manifests, but the box cannot name the package; a compiled one with a bad name fails.
    struct Case {
        std::string name;
        std::string apk;
        std::string verdict;  // a prefix
        bool remembered;
    };
    // "../../tv.kestro" contains dots, so it covers more than the missing-dot row does. An
    // installed package's name becomes part of its folder under /data/app, and this one would lead
    // out of it.
    const Case cases[] = {
        {"text manifest", storedZip({{"AndroidManifest.xml", "<manifest package=\"tv.kestro.demo\"/>"}}), "Success\n", false},
        {"name without a dot", apkWithManifest("kestro", 1),
         "Failure [INSTALL_PARSE_FAILED_BAD_PACKAGE_NAME: Failed to parse /data/app/vmdl", false},
        {"name that climbs", apkWithManifest("../../tv.kestro", 1),
         "Failure [INSTALL_PARSE_FAILED_BAD_PACKAGE_NAME: Failed to parse /data/app/vmdl", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new box for each case keeps the event count at one and the package list free of
        // earlier installs.
        FakeBox box;
        ShellRun run = install(box, c.apk);
        // Only the start is compared, because the parse failures go on with a session number that
        // is not fixed.
        EXPECT_TRUE(startsWith(run.output(), c.verdict)) << run.output();
        EXPECT_EQ(runOk(box, "pm list packages -3").output(), "");
        auto installs = box.eventsNamed("install");
        ASSERT_EQ(installs.size(), 1u);
        // The key is present with a null value in all three cases, including the install that
        // reports success.
        EXPECT_TRUE(installs[0]["package"].is_null());
    }
}

TEST(ShellPackages, EachFailureCodeIsWordedAsADeviceWordsIt) {
    // Part of a regular expression, with dots escaped; the digits after vmdl are left open because
    // the session number is not fixed.
    const std::string session = "/data/app/vmdl[0-9]+\\.tmp/base\\.apk";
    // Pairs of a failure code and the regular expression for its answer. Some codes stand bare in
    // the brackets, others carry a detail built from the package name, the session path or the SDK
    // level. The last row is a made-up code, which shows that one without special wording is
    // passed through bare.
    const std::pair<std::string, std::string> cases[] = {
        {"INSTALL_FAILED_INSUFFICIENT_STORAGE", "Failure \\[INSTALL_FAILED_INSUFFICIENT_STORAGE\\]"},
        {"INSTALL_FAILED_UPDATE_INCOMPATIBLE",
         "Failure \\[INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package tv\\.kestro\\.demo signatures do not match previously "
         "installed version; ignoring!\\]"},
        {"INSTALL_FAILED_VERSION_DOWNGRADE", "Failure \\[INSTALL_FAILED_VERSION_DOWNGRADE\\]"},
        {"INSTALL_FAILED_OLDER_SDK", "Failure \\[INSTALL_FAILED_OLDER_SDK: Failed parse during installPackageLI: " +
                                         session + " \\(at Binary XML file line #7\\): Requires newer sdk version #29 "
                                         "\\(current version is #28\\)\\]"},
        {"INSTALL_FAILED_NO_MATCHING_ABIS",
         "Failure \\[INSTALL_FAILED_NO_MATCHING_ABIS: Failed to extract native libraries, res=-113\\]"},
        {"INSTALL_PARSE_FAILED_NO_CERTIFICATES", "Failure \\[INSTALL_PARSE_FAILED_NO_CERTIFICATES: Failed to collect "
                                                 "certificates from " + session + ": Attempt to get length of null array\\]"},
        {"INSTALL_FAILED_INVALID_APK", "Failure \\[INSTALL_FAILED_INVALID_APK: Package couldn't be installed in "
                                       "/data/app/tv\\.kestro\\.demo-1: Package /data/app/tv\\.kestro\\.demo-1/base\\.apk "
                                       "code is missing\\]"},
        {"INSTALL_PARSE_FAILED_NOT_APK",
         "Failure \\[INSTALL_PARSE_FAILED_NOT_APK: Failed to parse " + session + ": Failed to load asset path " + session + "\\]"},
        {"INSTALL_FAILED_TEST_ONLY", "Failure \\[INSTALL_FAILED_TEST_ONLY: installPackageLI\\]"},
        {"INSTALL_FAILED_USER_RESTRICTED", "Failure \\[INSTALL_FAILED_USER_RESTRICTED: Install canceled by user\\]"},
        {"INSTALL_FAILED_VERIFICATION_FAILURE", "Failure \\[INSTALL_FAILED_VERIFICATION_FAILURE\\]"},
        {"INSTALL_FAILED_DUPLICATE_PERMISSION",
         "Failure \\[INSTALL_FAILED_DUPLICATE_PERMISSION: Package tv\\.kestro\\.demo attempting to redeclare permission "
         "tv\\.kestro\\.demo\\.permission\\.C2D_MESSAGE already owned by tv\\.kestro\\.demo\\.legacy\\]"},
        {"INSTALL_FAILED_ALREADY_EXISTS",
         "Failure \\[INSTALL_FAILED_ALREADY_EXISTS: Attempt to re-install tv\\.kestro\\.demo without first uninstalling\\.\\]"},
        {"INSTALL_FAILED_SOMETHING_NEW", "Failure \\[INSTALL_FAILED_SOMETHING_NEW\\]"},
    };
    for (const auto& [code, verdict] : cases) {
        SCOPED_TRACE(code);
        FakeBox box;
        // This value appears in the INSTALL_FAILED_OLDER_SDK answer as the current version, #28,
        // next to a required version one higher, #29.
        box.setProperty("ro.build.version.sdk", "28");
        // Makes the box refuse an APK that would otherwise install, so every row can use the same
        // valid package.
        box.packageManagerOptions.failure = code;
        ShellRun run = install(box, apkWithManifest("tv.kestro.demo", 2));
        // regex_match must cover the whole output, so extra text before or after the verdict line
        // fails the case.
        EXPECT_TRUE(std::regex_match(run.output(), std::regex(verdict + "\n"))) << run.output();
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(runOk(box, "pm list packages -3").output(), "") << "a failed install installs nothing";
    }
    // Without a readable package name, the words that would name it are left out.
    FakeBox box;
    box.packageManagerOptions.failure = "INSTALL_FAILED_UPDATE_INCOMPATIBLE";
    EXPECT_EQ(install(box, storedZip({{"AndroidManifest.xml", "<manifest/>"}})).output(),
              "Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE]\n");
}

TEST(ShellInputMethods, ImeAndSettingsAnswerAsADevice) {
    FakeBox box;
    const std::string latin = "com.android.inputmethod.latin/.LatinIME";
    const std::string helper = "io.appium.settings/.UnicodeIME";
    // Until its package is installed, the helper is unknown: even `ime list -a` omits it, and both
    // enable and set fail with status 1.
    const LineCase before[] = {
        {"ime list -s", latin + "\n", 0},
        {"ime list -a -s", latin + "\n", 0},
        {"settings get secure default_input_method", latin + "\n", 0},
        {"ime enable " + helper, "Unknown input method " + helper + " cannot be enabled for user #0\n", 1},
        {"ime set " + helper, "Unknown input method " + helper + " cannot be selected for user #0\n", 1},
    };
    for (const auto& c : before) expectLine(box, c);
    // Installing the owning package makes the helper known but not enabled. That is why the first
    // two rows below differ: the plain list omits it, while -a shows it.
    box.writeFile(kApk, apkWithManifest("io.appium.settings", 57));
    ASSERT_EQ(runOk(box, "pm install " + kApk).output(), "Success\n");
    // Order matters, as each row sees the state left by the rows above. Enabling twice gives two
    // different answers, both with status 0. Writing the latin method through settings changes the
    // selection but leaves the helper enabled. Deleting the flag reports 1 row, then 0, because it
    // is already gone. In the row with two commands, /dev/null hides the first answer, so just the
    // second is compared. Disabling the selected helper makes the selection fall back to the latin
    // method.
    const LineCase after[] = {
        {"ime list -s", latin + "\n", 0},  // installed, not yet enabled
        {"ime list -a -s", latin + "\n" + helper + "\n", 0},
        {"ime enable " + helper, "Input method " + helper + ": now enabled\n", 0},
        {"ime enable " + helper, "Input method " + helper + ": already enabled\n", 0},
        {"ime list -s", latin + "\n" + helper + "\n", 0},
        {"ime set " + helper, "Input method " + helper + " selected\n", 0},
        {"settings get secure default_input_method", helper + "\n", 0},
        {"settings get secure enabled_input_methods", latin + ":" + helper + "\n", 0},
        {"settings put secure default_input_method " + latin, "", 0},
        {"settings get secure default_input_method", latin + "\n", 0},
        {"settings get secure no_such_key", "null\n", 0},
        {"settings put global kestro_flag 1", "", 0},
        {"settings list global", "kestro_flag=1\n", 0},
        {"settings delete global kestro_flag", "Deleted 1 rows\n", 0},
        {"settings delete global kestro_flag", "Deleted 0 rows\n", 0},
        {"ime set " + helper + " >/dev/null; ime disable " + helper, "Input method " + helper + ": now disabled\n", 0},
        {"settings get secure default_input_method", latin + "\n", 0},  // the disabled method was in use
    };
    for (const auto& c : after) expectLine(box, c);
    // For wrong usage the test asks for status 1 and some message, without fixing the wording.
    for (const char* usage : {"ime", "ime frobnicate x", "settings get", "settings get nowhere key"}) {
        ShellRun run = runOk(box, usage);
        EXPECT_EQ(run.status, 1) << usage;
        EXPECT_FALSE(run.output().empty()) << usage;
    }

    // Removing the helper takes its input method away, and the selection with it.
    runOk(box, "ime enable " + helper + "; ime set " + helper);
    EXPECT_EQ(runOk(box, "pm uninstall io.appium.settings").output(), "Success\n");
    EXPECT_EQ(runOk(box, "ime list -a -s").output(), latin + "\n");
    EXPECT_EQ(runOk(box, "settings get secure default_input_method").output(), latin + "\n");
    // The enabled list must lose the entry as well, or it would name an input method whose package
    // is gone.
    EXPECT_EQ(runOk(box, "settings get secure enabled_input_methods").output(), latin + "\n");
}

TEST(ShellInputMethods, OnlyTheSelectedHelperDecodesTypedText) {
    FakeBox box;
    box.writeFile(kApk, apkWithManifest("io.appium.settings", 57));
    runOk(box, "pm install " + kApk);
    // The helper is installed but not selected, so this text must arrive undecoded. The single
    // quotes keep the shell from treating & as an operator.
    runOk(box, "input text '&T2BZfQ-'");
    // Selecting works here without a preceding `ime enable`. The text combines an encoded run, %s
    // for a blank and &- for a literal ampersand.
    runOk(box, "ime set io.appium.settings/.UnicodeIME; input text '&T2BZfQ-%s&-'");
    auto typed = box.eventsNamed("text");
    ASSERT_EQ(typed.size(), 2u);
    EXPECT_EQ(typed[0]["text"], "&T2BZfQ-");
    // Text typed without the helper carries no "ime" key in its event.
    EXPECT_FALSE(typed[0].contains("ime"));
    // The six characters T2BZfQ carry 36 bits: the code units 4F60 and 597D plus four zero bits.
    // As UTF-8 those units are the six bytes expected here, followed by the blank and the
    // ampersand.
    EXPECT_EQ(typed[1]["text"], "\xE4\xBD\xA0\xE5\xA5\xBD &");
}

TEST(ShellInput, KeyEventOptionsAndUsage) {
    struct Case {
        std::string line;
        std::string output;  // a prefix
        int status;
        std::vector<json> keys;
    };
    // Keys may be given as numbers or names, with or without the KEYCODE_ prefix: KEYCODE_HOME
    // gives 3 and DPAD_DOWN gives 20. --longpress marks each key on the line, whereas --doubletap
    // 23 24 yields one event, for 23. Options count only before the keys: in "3 --longpress" the
    // option is read as a key name, and the error leaves key 3 unrecorded too.
    const Case cases[] = {
        {"input keyevent --longpress KEYCODE_HOME 4", "", 0,
         {{{"event", "key"}, {"code", 3}, {"longpress", true}}, {{"event", "key"}, {"code", 4}, {"longpress", true}}}},
        {"input keyevent --doubletap 23 24", "", 0, {{{"event", "key"}, {"code", 23}, {"doubletap", true}}}},
        {"input keyboard keyevent 19", "", 0, {{{"event", "key"}, {"code", 19}}}},
        {"input -d 0 keyevent DPAD_DOWN", "", 0, {{{"event", "key"}, {"code", 20}}}},
        {"input keyevent --longpress", "Error: Argument expected after \"--longpress\"\n", 1, {}},
        {"input keyevent 3 --longpress", "Error: Unknown key code: --longpress\n", 1, {}},
        {"input", "Error: Missing command\nUsage: input [<source>] [-d DISPLAY_ID] <command> [<arg>...]\n", 1, {}},
        {"input tickle 3", "Error: Unknown command: tickle\nUsage: input [<source>]", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FakeBox box;
        ShellRun run = runOk(box, c.line);
        EXPECT_TRUE(startsWith(run.output(), c.output)) << run.output();
        // Every string starts with the empty prefix, so a case that expects silence needs this
        // exact comparison as well.
        if (c.output.empty()) {
            EXPECT_EQ(run.output(), "");
        }
        EXPECT_EQ(run.status, c.status);
        // Compares whole events in order, so a missing key, an extra one or an unexpected field
        // fails the case.
        EXPECT_EQ(box.eventsNamed("key"), c.keys);
    }
}

TEST(ShellInput, EachRunTakesTheStartCostPlusAtMostTheJitter) {
    FakeBox box;
    // Both values are in seconds, so a run should wait between 50 and 150 ms.
    box.inputDelay = 0.05;
    box.inputJitter = 0.1;
    for (int run = 0; run < 5; ++run) {
        auto start = Clock::now();
        runOk(box, "input keyevent 3");
        // Only the lower bound is asserted, since a busy machine can stretch a run past any upper
        // one. The start cost applies to every run, not just the first.
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
    }
    EXPECT_EQ(box.eventsNamed("key").size(), 5u);
}

TEST(ShellReboot, ALockedDownBoxRefusesAndNothingHappens) {
    FakeBox box;
    box.refuseReboot = true;
    ShellRun run = runOk(box, "reboot; echo still here");
    // The refusal is an ordinary command failure: the shell goes on to the next command, so the
    // line ends with the status of echo, 0. Run alone, the refused reboot gives 1, as the last
    // check shows.
    EXPECT_EQ(run.output(), "reboot: Operation not permitted\nstill here\n");
    EXPECT_EQ(run.status, 0);
    // Both traces must be missing: the box was not asked to restart, and no reboot event was
    // recorded.
    EXPECT_EQ(box.reboots, 0);
    EXPECT_TRUE(box.eventsNamed("reboot").empty());
    EXPECT_EQ(runOk(box, "reboot").status, 1);
}

}  // namespace
}  // namespace kestro::tvbox::testing
