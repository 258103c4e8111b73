/*
 * Checks package installation, first the pure functions that build the commands and read the
 * outcome, then whole installs on the virtual box. A streamed install sends the package straight
 * into the package manager's service; without the needed features it is pushed to /data/local/tmp,
 * installed by a script that writes a log, and both files are removed afterwards. The script marks
 * its exit status in the log, and that marker must not reach the user. If the connection drops
 * before a verdict comes, the install connects again and judges by the version the box lists. The
 * tests compare what the client reports with what the box recorded.
 */
#include "adb/services/install.h"
#include "adb/services/install_hints.h"

#include "../../support/apk_builder.h"
#include "../../support/client_fixture.h"
#include "../../support/temp_dir.h"
#include "../../support/test_files.h"
#include "tvbox/device_state.h"

#include <regex>

namespace kestro::adb {
namespace {
using namespace std::chrono_literals;
using testing::ClientTest;
using testing::errorFrom;
using testing::startOn;
namespace fs = std::filesystem;

// How the box takes a package: the three ways a client meets.
struct Mode {
    const char* name;
    tvbox::BoxConfig::Features features;
    // Whether the package skips the copy in /data/local/tmp. Tests choose their checks by it and
    // also compare it with what the box recorded.
    bool streamed;
};
// Some tests pick a mode by its index, so the order matters: 0 streams through cmd, 1 through
// abb_exec, 2 goes by upload and script.
const Mode kModes[] = {
    {"cmd", {.cmd = true, .abbExec = false}, true},
    {"cmd and abb_exec", {.cmd = true, .abbExec = true}, true},
    {"no features", {.cmd = false, .abbExec = false}, false},
};

// Hides the base class's startBox with one that takes a mode, so each test here has to say how its
// box accepts packages.
class InstallTest : public ClientTest {
protected:
    std::shared_ptr<tvbox::Box> startBox(const Mode& mode, const std::function<void(tvbox::BoxConfig&)>& change = {}) {
        return ClientTest::startBox([&](tvbox::BoxConfig& config) {
            config.features = mode.features;
            // The test's own change comes after the mode's features, so it can still override
            // them. The check is needed because calling an empty std::function throws.
            if (change) change(config);
        });
    }
    fs::path writeApk(const std::string& name, const std::string& bytes) {
        fs::path path = scratch.path() / name;
        testing::writeFileBytes(path, bytes);
        return path;
    }
    static bool mentionsMarker(const std::string& text) { return text.find("KESTRO_EXIT") != std::string::npos; }

    testing::TempDir scratch{"kestro-install"};
};

TEST(InstallNamesTest, ServicesScriptsAndPathsAsTheBoxReadsThem) {
    EXPECT_EQ(installation::streamedService(1234, {}, false), "exec:cmd package 'install' -r -S 1234");
    EXPECT_EQ(installation::streamedService(1234, {.allowDowngrade = true}, false),
              "exec:cmd package 'install' -r -d -S 1234");
    // The arguments are separated by zero bytes, so the length must be given: without it the text
    // would end after "abb_exec:package". The literal counts 16 + 1 + 7 + 1 + 2 + 1 + 2 + 1 + 2 +
    // 1 = 34. The 7 is added separately because "\07" inside the literal would be read as one
    // octal escape.
    EXPECT_EQ(installation::streamedService(7, {.allowDowngrade = true}, true),
              std::string("abb_exec:package\0install\0-r\0-d\0-S\0", 34) + "7");

    const auto paths = installation::legacyPaths("0123456789abcdef");
    EXPECT_EQ(paths.package, "/data/local/tmp/kestro_install_0123456789abcdef.apk");
    EXPECT_EQ(paths.log, "/data/local/tmp/kestro_install_0123456789abcdef.log");
    // The echo comes right after pm, so $? is still the exit status of pm and not that of another
    // command. It is appended with >>, which keeps pm's output and makes the marker the log's last
    // line, and cat then returns both together.
    EXPECT_EQ(installation::scriptFor({}, paths),
              "rm -f " + paths.log + "; pm install -r " + paths.package + " > " + paths.log +
                  " 2>&1; echo KESTRO_EXIT=$? >> " + paths.log + "; cat " + paths.log);
    EXPECT_NE(installation::scriptFor({.allowDowngrade = true}, paths).find("pm install -r -d " + paths.package),
              std::string::npos);

    // regex_match has to cover the whole text, so a token that is longer or shorter than 16 digits
    // fails too.
    const std::regex token("[0-9a-f]{16}");
    const std::string first = installation::newToken();
    EXPECT_TRUE(std::regex_match(first, token)) << first;
    EXPECT_NE(first, installation::newToken()) << "each install names its files anew";
}

// A success line counts even if the connection is gone or other text follows, and a marker with
// status 0 is enough when there is no other text. Status 0 does not outweigh a failure text, and a
// marker with another status, or cut off before its number, gives the unknown error. Where only
// blanks or nothing arrived, the connection's state picks the message.
TEST(InstallVerdictTest, NoMarkerReachesTheText) {
    struct Case {
        std::string outcome;
        bool connected;
        std::string result;  // starts with "!" for an error text
    } cases[] = {
        {"Performing Streamed Install\nSuccess\nKESTRO_EXIT=0\n", true, "Performing Streamed Install\nSuccess"},
        {"\nKESTRO_EXIT=0\n\n", true, "Success"},
        {"Success\n", false, "Success"},
        {"Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\nKESTRO_EXIT=1\n", true,
         "!Failure [INSTALL_FAILED_VERSION_DOWNGRADE]"},
        {"Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n", true, "!Failure [INSTALL_FAILED_VERSION_DOWNGRADE]"},
        {"Success\nFailure\n", true, "Success\nFailure"},
        {"KESTRO_EXIT=0\nFailure", true, "!Failure"},
        {"KESTRO_EXIT=255\n", true, "!未知错误"},
        {"KESTRO_EXIT=", true, "!未知错误"},
        {"Error: java.lang.IllegalStateException\nKESTRO_EXIT=1", true, "!Error: java.lang.IllegalStateException"},
        {"  \n", true, "!电视上可能已经装好了，但手机没收到安装完成的回执，请在电视上检查一下"},
        {"", false, "!安装过程中和盒子的连接断了，请在电视上看一下是否已经装好"},
    };
    for (const auto& c : cases) {
        std::string got;
        // Errors are folded into the same text with a leading "!", so one comparison also tells a
        // returned text from a thrown one: a returned "Failure" does not match "!Failure".
        try {
            got = installation::verdict(c.outcome, c.connected);
        } catch (const ADBError& e) {
            EXPECT_EQ(e.kind(), ADBError::Kind::installFailed);
            got = "!" + e.text();
        }
        EXPECT_EQ(got, c.result) << c.outcome;
    }
}

// The beta package comes first and begins with the other's full name, so a search by prefix would
// answer 9 instead of 42. The line ending in "\r\n" checks that the carriage return does not spoil
// the number.
TEST(InstallVerdictTest, ListedVersionIsThatOfExactlyThePackage) {
    const std::string listing =
        "package:tv.example.player.beta versionCode:9\npackage:tv.example.player versionCode:42\r\n"
        "package:tv.example.other\n";
    EXPECT_EQ(installation::listedVersion(listing, "tv.example.player"), 42);
    EXPECT_EQ(installation::listedVersion(listing, "tv.example.player.beta"), 9);
    EXPECT_EQ(installation::listedVersion(listing, "tv.example.other"), std::nullopt) << "listed without a version";
    EXPECT_EQ(installation::listedVersion(listing, "tv.example"), std::nullopt);
    // Twenty digits do not fit in 64 bits; such a number counts as no version instead of being
    // wrapped or cut to a wrong one.
    EXPECT_EQ(installation::listedVersion("package:a.b versionCode:99999999999999999999\n", "a.b"), std::nullopt);
}

// Follows one good install per mode from the client's result to the box's record, its package list
// and its files.
TEST_F(InstallTest, SucceedsEachWayTouchingOnlyItsOwnFiles) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        auto box = startBox(mode);
        auto c = connected(*box);
        const std::string bytes = testing::apkWithManifest("tv.example.alpha", 7);
        auto apk = writeApk("alpha.apk", bytes);
        std::vector<double> progress;
        // Holds the vector by reference, so the vector has to outlive the install; run() returns
        // only once that is over, and the values are read after it.
        Progress report = [&progress](double f) { progress.push_back(f); };
        EXPECT_EQ(run(install(c, apk.string(), report)), "Success");
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 1.0);
        // Progress may repeat a value but must not step back, and the check before this one makes
        // 1.0 its end.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

        auto installs = box->events("install");
        ASSERT_EQ(installs.size(), 1u);
        EXPECT_EQ(installs[0]["package"], "tv.example.alpha");
        EXPECT_EQ(installs[0]["verdict"], "Success");
        EXPECT_EQ(installs[0]["streamed"], mode.streamed);
        ASSERT_TRUE(box->device().package("tv.example.alpha"));
        EXPECT_EQ(box->device().package("tv.example.alpha")->versionCode, 7);
        if (mode.streamed) {
            EXPECT_TRUE(box->events("push").empty()) << "nothing goes through /data/local/tmp";
            EXPECT_EQ(installs[0]["tmpPeakBytes"], 0);
            auto opened = box->events("install_stream");
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(opened[0]["size"], bytes.size());
            const std::string service = opened[0]["service"];
            // With both features on, abb_exec is preferred over cmd. Its prefix stops at "package"
            // because a zero byte follows there, not a space.
            EXPECT_TRUE(service.starts_with(mode.features.abbExec ? "abb_exec:package" : "exec:cmd package 'install' -r -S"))
                << service;
        } else {
            auto pushes = box->events("push");
            ASSERT_EQ(pushes.size(), 1u);
            const std::string path = pushes[0]["path"];
            std::smatch token;
            // The token is made inside install(), so the test learns it from the uploaded path and
            // rebuilds both file names from it.
            ASSERT_TRUE(std::regex_match(path, token, std::regex("/data/local/tmp/kestro_install_([0-9a-f]{16})\\.apk")))
                << path;
            EXPECT_EQ(installs[0]["tmpPeakBytes"], bytes.size());
            const auto own = installation::legacyPaths(token[1].str());
            auto cleanup = box->waitForEvent("shell", 5s, [&](const auto& e) {
                return e["command"] == "rm -f " + own.package + " " + own.log;
            });
            EXPECT_TRUE(cleanup) << "the clean-up removes this install's two files, and only them";
            // The first wait shows that the clean-up was started, this one that it ended; looking
            // for the files before that could still find them.
            EXPECT_TRUE(box->waitForEvent("shell_exit", 5s, [&](const auto& e) {
                return e["command"] == "rm -f " + own.package + " " + own.log;
            }));
            EXPECT_FALSE(fs::exists(*box->hostPath(own.package)));
            EXPECT_FALSE(fs::exists(*box->hostPath(own.log)));
        }
    }
}

// Runs two refusals in each mode: one the box is told to give, and one caused by a file that is no
// package. The hint is looked up in the error's text, so the failure code has to come through
// unchanged.
TEST_F(InstallTest, RefusalCarriesTheDeviceWordsAndAHintWithoutTheMarker) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        auto box = startBox(mode, [](tvbox::BoxConfig& cfg) { cfg.packageManager.failure = "INSTALL_FAILED_OLDER_SDK"; });
        auto c = connected(*box);
        auto apk = writeApk("alpha.apk", testing::apkWithManifest("tv.example.alpha", 7));
        auto refused = startOn(runtime, install(c, apk.string()));
        const ADBError error = errorFrom(refused);
        EXPECT_EQ(error.kind(), ADBError::Kind::installFailed);
        // Only the beginning is compared, since the words after the colon are the box's own
        // explanation.
        EXPECT_TRUE(error.text().starts_with("Failure [INSTALL_FAILED_OLDER_SDK: ")) << error.text();
        EXPECT_FALSE(mentionsMarker(error.text())) << error.text();
        EXPECT_EQ(installHint(error.text()), "盒子的 Android 版本太旧，装不了这个应用");

        // Not a package at all: the package manager's own words, without the marker either.
        auto plainBox = startBox(mode);
        auto c2 = connected(*plainBox);
        auto notApk = writeApk("notapk.apk", std::string(1000, 'x'));
        auto parse = startOn(runtime, install(c2, notApk.string()));
        const std::string text = errorFrom(parse).text();
        EXPECT_NE(text.find("INSTALL_PARSE_FAILED_NOT_APK"), std::string::npos) << text;
        EXPECT_FALSE(mentionsMarker(text)) << text;
    }
}

// The box drops the connection in the middle of the install, so no verdict reaches the client. It
// then connects again and looks for package and version: if 7 is listed, the install counts as
// done, otherwise the error says the outcome is unclear and does not claim a refusal.
TEST_F(InstallTest, AfterADropTheInstalledVersionDecides) {
    // Shortens the pauses before reconnecting and between checks. It is set before any install
    // begins, so the waits in all cases below use it.
    platform::Durations shortened;
    shortened.reconnectDelay = 0.1;
    shortened.installPollInterval = 0.3;
    platform::setDurationsForTesting(shortened);
    struct Case {
        const Mode& mode;
        bool installs;  // whether the box's package manager takes the package
        std::string expected;  // a piece of the result ("Success…") or of the error ("!…")
    } cases[] = {
        {kModes[0], true, "Success（回执没收到，但盒子上已装好 tv.example.alpha（versionCode 7））"},
        {kModes[0], false,
         "!安装过程中和盒子的连接断了，重新连上后盒子上没有 tv.example.alpha（versionCode 7），安装结果不明"},
        {kModes[1], true, "Success（回执没收到"},
        // The box's shell ends with the connection, before the script's log has its verdict.
        {kModes[2], true, "Success（回执没收到，但盒子上已装好 tv.example.alpha（versionCode 7））"},
        {kModes[2], false, "!安装过程中和盒子的连接断了，重新连上后盒子上没有 tv.example.alpha（versionCode 7）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode.name) + (c.installs ? ", installs" : ", refuses"));
        auto box = startBox(c.mode, [&](tvbox::BoxConfig& cfg) {
            cfg.packageManager.dropConnection = true;
            // The box refuses and drops the connection as well, so this reason is lost on the way
            // and the expected error does not name it.
            if (!c.installs) cfg.packageManager.failure = "INSTALL_FAILED_INSUFFICIENT_STORAGE";
        });
        auto connection = connected(*box);
        auto apk = writeApk("alpha.apk", testing::apkWithManifest("tv.example.alpha", 7));
        auto installing = startOn(runtime, install(connection, apk.string()));
        std::string got;
        if (c.expected.starts_with("!")) {
            const ADBError error = errorFrom(installing);
            got = "!" + error.text();
            EXPECT_FALSE(mentionsMarker(got)) << got;
        } else {
            // get() alone would block forever if the install never finished; the limit turns that
            // into a failed test.
            ASSERT_EQ(installing.wait_for(30s), std::future_status::ready) << "the install came to an end";
            got = installing.get();
        }
        EXPECT_TRUE(got.starts_with(c.expected)) << got;
        EXPECT_FALSE(connection->isConnected()) << "the box dropped the install's connection";
        // At least two, because looking for the package may take more than one new connection.
        EXPECT_GE(box->events("connection").size(), 2u) << "the verdict came over a second connection";
        EXPECT_EQ(box->device().package("tv.example.alpha").has_value(), c.installs);
    }
}

// Version 7 is on the box before the second install and is still there after the drop. Finding it
// therefore says nothing about this attempt, and the client has to report an error where the same
// finding counted as success for a package that was new to the box.
TEST_F(InstallTest, AVersionThatWasThereBeforeProvesNothing) {
    platform::Durations shortened;
    shortened.reconnectDelay = 0.1;
    platform::setDurationsForTesting(shortened);
    auto box = startBox(kModes[0]);
    auto apk = writeApk("alpha.apk", testing::apkWithManifest("tv.example.alpha", 7));
    auto first = connected(*box);
    ASSERT_EQ(run(install(first, apk.string())), "Success");
    // Changes the running box instead of starting a new one, so the package installed above stays
    // on it.
    box->update([](tvbox::BoxConfig& cfg) {
        cfg.packageManager.dropConnection = true;
        cfg.packageManager.failure = "INSTALL_FAILED_INSUFFICIENT_STORAGE";
    });
    auto second = connected(*box);
    auto again = startOn(runtime, install(second, apk.string()));
    const std::string text = errorFrom(again).text();
    EXPECT_TRUE(text.starts_with("没收到安装的回执；盒子上原来就装着 tv.example.alpha（versionCode 7），看不出这次装好了没有"))
        << text;
}

// Different outcomes are needed to notice a mix-up: if the verdicts of the first pair were
// swapped, alpha would fail and beta succeed. The second pair checks that neither of two good
// installs disturbs the other.
TEST_F(InstallTest, TwoPackagesAtOnceOnOneBoxEachGetTheirOwnVerdict) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        // Each install takes a while on the box, so the two overlap there.
        auto box = startBox(mode, [](tvbox::BoxConfig& cfg) { cfg.packageManager.installSeconds = 0.3; });
        auto alpha = writeApk("alpha.apk", testing::apkWithManifest("tv.example.alpha", 7));
        // The second is older than what the box has, so its verdict differs from the first's.
        auto betaOld = writeApk("beta.apk", testing::apkWithManifest("tv.example.beta", 3));
        auto betaNew = writeApk("beta5.apk", testing::apkWithManifest("tv.example.beta", 5));
        // Puts version 5 on the box first, which makes the later install of version 3 a downgrade.
        ASSERT_EQ(run(install(connected(*box), betaNew.string())), "Success");

        auto c1 = connected(*box);
        auto c2 = connected(*box);
        auto first = startOn(runtime, install(c1, alpha.string()));
        // Both are started before either is waited for; waiting in between would run them one
        // after the other.
        auto second = startOn(runtime, install(c2, betaOld.string()));
        ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(first.get(), "Success");
        EXPECT_EQ(errorFrom(second).text(), "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]");

        // Both at once, both new: both installed.
        auto c3 = connected(*box);
        auto c4 = connected(*box);
        auto gamma = writeApk("gamma.apk", testing::apkWithManifest("tv.example.gamma", 1));
        auto delta = writeApk("delta.apk", testing::apkWithManifest("tv.example.delta", 2));
        auto third = startOn(runtime, install(c3, gamma.string()));
        auto fourth = startOn(runtime, install(c4, delta.string()));
        ASSERT_EQ(third.wait_for(30s), std::future_status::ready);
        ASSERT_EQ(fourth.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(third.get(), "Success");
        EXPECT_EQ(fourth.get(), "Success");
        std::map<std::string, std::string> verdicts;
        for (const auto& event : box->events("install")) {
            // Entries whose package name is not text are skipped, as converting them would throw.
            // A later install of the same package replaces the earlier verdict, which does not
            // matter here because gamma and delta are installed once.
            if (event["package"].is_string()) verdicts[event["package"]] = event["verdict"];
        }
        EXPECT_EQ(verdicts["tv.example.gamma"], "Success");
        EXPECT_EQ(verdicts["tv.example.delta"], "Success");
        EXPECT_EQ(box->device().package("tv.example.gamma")->versionCode, 1);
        EXPECT_EQ(box->device().package("tv.example.delta")->versionCode, 2);
    }
}

TEST_F(InstallTest, ABoxWithLittleRoomTakesAStreamedPackageThatACopyWouldNot) {
    // The package and a little more fit; the package twice (its copy in /data/local/tmp and the
    // installed one) does not.
    const std::string bytes = testing::buildZip({{"AndroidManifest.xml", testing::binaryManifest({}), true},
                                                 {"assets/big.bin", testing::apkWithPayload(10u << 20), false}})
                                  .bytes;
    auto apk = writeApk("big.apk", bytes);
    // One mode of each kind is enough, since the room needed depends on whether a copy is made.
    for (const Mode& mode : {kModes[0], kModes[2]}) {
        SCOPED_TRACE(mode.name);
        // With 12 MiB free, the 10 MiB payload fits once and leaves about 2 MiB; the copy and the
        // installed package together would need over 20 MiB.
        auto box = startBox(mode, [](tvbox::BoxConfig& cfg) { cfg.packageManager.freeSpace = 12u << 20; });
        auto c = connected(*box);
        auto installing = startOn(runtime, install(c, apk.string()));
        if (mode.streamed) {
            ASSERT_EQ(installing.wait_for(60s), std::future_status::ready);
            EXPECT_EQ(installing.get(), "Success");
            EXPECT_EQ(box->events("install").at(0)["tmpPeakBytes"], 0);
        } else {
            const std::string text = errorFrom(installing).text();
            EXPECT_EQ(text, "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]");
            // The peak equals the full size of the package, so the upload was complete and the
            // room ran out only at the install itself.
            EXPECT_EQ(box->events("install").at(0)["tmpPeakBytes"], bytes.size());
        }
    }
}

}  // namespace
}  // namespace kestro::adb
