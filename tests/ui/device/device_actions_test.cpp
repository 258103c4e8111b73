// The device screen's actions (install, text, keys, reboot, the helper offer) against a virtual box:
// the cases share one fixture with a connected box and its event log, so they stay in one file.

#include "ui/device/device_detail_view.h"

#include "adb/services/install_hints.h"
#include "adb/services/text_input.h"
#include "helper_apk_files.h"
#include "platform/durations.h"
#include "tvbox/box.h"

#include "../../reliability/child_process.h"
#include "../../support/apk_builder.h"
#include "../../support/test_files.h"
#include "tvbox/device_state.h"
#include "device_screen_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kestro::ui::device {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::runEventsFor;
using testing::waitUntil;

// The poll interval (0.2) and the limit for one query (1) are small against the install deadline
// (10), so an installation can be polled many times before the screen gives up on it.
platform::Durations actionsDurations() {
    platform::Durations d;
    d.tcpReady = 2;
    d.handshakeScreen = 2.0;
    d.reconnectDelay = 0.15;
    d.livenessProbe = 0.5;
    d.openStream = 2;
    d.shellAction = 2;
    d.installPollInterval = 0.2;
    d.installPollQuery = 1;
    d.installDeadline = 10;
    return d;
}

// Reads in binary mode so that package bytes compare unchanged on each platform. A file that
// cannot be opened yields an empty string rather than an error, so a comparison with non-empty
// content also fails when the file is missing.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The display's idle timer as the screen drives it: every change, in order.
class RecordingIdleTimer final : public IdleTimer {
public:
    // Records each call, even one that repeats the current value. A log of exactly {true, false}
    // therefore proves one switch on, one switch off and no redundant calls between them.
    void setIdleTimerDisabled(bool disabled) override {
        disabled_ = disabled;
        changes.push_back(disabled);
    }
    bool isIdleTimerDisabled() const override { return disabled_; }
    // Public so that a test can read the log and clear it between cases that share the fixture.
    std::vector<bool> changes;

private:
    bool disabled_ = false;
};

// A device screen for one virtual box, with the desktop services that its actions reach (the idle
// timer, the link opener, the file picker) recorded instead of performed.
class DeviceActionsTest : public testing::DeviceScreenFixture {
protected:
    DeviceActionsTest() : DeviceScreenFixture("kestro-device-actions", actionsDurations(), 600ms) {}

    // A box that is back soon after a reboot.
    std::shared_ptr<tvbox::Box> startBox(const std::function<void(tvbox::BoxConfig&)>& adjust = {}) {
        // The short offline time is set before `adjust` runs, so a test can still override it.
        // `adjust` is an empty function by default and has to be checked, since calling an empty
        // std::function throws.
        return DeviceScreenFixture::startBox([&](tvbox::BoxConfig& config) {
            config.rebootOfflineSeconds = 0.4;
            if (adjust) adjust(config);
        });
    }

    // Builds the screen without calling appear(), so it does not connect here; connectedView()
    // adds that step. The returned reference is to the view that the fixture holds in `view_` and
    // is dead once that is reset. With `fakePicker` false, the presentPicker that screenContext()
    // supplied is left as it is.
    DeviceDetailView& makeView(const tvbox::Box& box, bool fakePicker = true) {
        DeviceScreenContext context = screenContext();
        context.idleTimer = &idleTimer_;
        // Reports the outcome before returning, so a test can check the notice straight after
        // handleScannedLink() without waiting.
        context.openURL = [this](const QUrl& url, std::function<void(bool)> reported) {
            openedLinks_.push_back(url);
            reported(opens_);
        };
        // The fake only stores the two callbacks and returns, so the test plays the person: it
        // calls `pickerAccepted_` for "a file was chosen" and `pickerCompletion_` for "here is the
        // copy" or "it failed", at whatever moment the case needs.
        if (fakePicker)
            context.presentPicker = [this](DocumentPickerBridge::Completion completion,
                                           DocumentPickerBridge::Accepted accepted) {
                pickerCompletion_ = std::move(completion);
                pickerAccepted_ = std::move(accepted);
            };
        context.keyFingerprint = [this] { return keyManager_.keyFingerprint(); };
        return setView(
            std::make_unique<DeviceDetailView>(store::TVDevice{hostOf(box), "Living room", std::nullopt}, context));
    }

    DeviceDetailView& connectedView(const tvbox::Box& box) {
        auto& view = makeView(box);
        view.appear();
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
        // this function has to return a reference. After a failure here the test goes on with an
        // unconnected view.
        EXPECT_TRUE(waitUntil([&] { return view.isConnected(); })) << "waited for the first connection";
        return view;
    }

    // A file the person picked and the private copy that the picker hands over.
    struct Picked {
        fs::path original;
        fs::path copy;
    };
    // fs::copy_file throws when the target exists, so a name can be used again in one test only
    // after the earlier copy has been deleted. Tests that loop over one name rely on the screen
    // having done that.
    Picked pickFile(const std::string& content, const std::string& name = "Game Player.apk") {
        // The prefix makes the two names differ: "Game Player.apk" gives "copy-Game Player.apk",
        // and that second name is the one the result texts are expected to show.
        Picked picked{dir_ / name, dir_ / ("copy-" + name)};
        kestro::testing::writeFileBytes(picked.original, content);
        fs::copy_file(picked.original, picked.copy);
        return picked;
    }

    // "安装 APK" with the picker answering `copy`; waits for the result alert.
    void installThroughPicker(DeviceDetailView& view, const fs::path& copy) {
        // The ASSERTs below leave only this helper, not the test that called it. A caller that
        // installs more than once clears `pickerCompletion_` first; otherwise a callback left from
        // the previous round would satisfy the check that the picker was presented.
        view.pickAPKFile();
        ASSERT_TRUE(pickerCompletion_) << "the picker was presented";
        pickerCompletion_(copy);
        // Checked without waiting: the completion has to mark the screen as installing before it
        // returns, so that there is no moment in which a second action could start.
        EXPECT_TRUE(view.isInstalling());
        // The flag stays set until the result is dismissed, so a test that reuses the view must
        // call setShowingInstallResult(false) between rounds or this wait ends at once with the
        // old result.
        ASSERT_TRUE(waitUntil([&] { return view.showingInstallResult(); }, 20s)) << "waited for the install result";
    }

    RecordingIdleTimer idleTimer_;
    std::vector<QUrl> openedLinks_;
    // What the desktop is said to report for each opened link; set to false to play a desktop that
    // cannot open it.
    bool opens_ = true;
    DocumentPickerBridge::Completion pickerCompletion_;
    DocumentPickerBridge::Accepted pickerAccepted_;
};

// ---- installation ---------------------------------------------------------------------------------

TEST_F(DeviceActionsTest, InstallShowsUploadProgressThenInstallingAndDeletesOnlyThePrivateCopy) {
    // The package manager takes a moment, so the time between the end of the upload and the
    // verdict is part of what the test sees.
    auto box = startBox([](tvbox::BoxConfig& config) { config.packageManager.installSeconds = 0.3; });
    auto& view = connectedView(*box);
    // Big enough for several upload reports: one for each message of 1 MiB that the box acknowledges.
    const std::string apk = kestro::testing::storedZip(
        {{"AndroidManifest.xml", "<manifest/>"}, {"classes.dex", std::string(3 * 1024 * 1024 + 1000, 'x')}});
    auto picked = pickFile(apk);

    // Connected before the installation starts, so the very first text, "正在上传 0%", is captured
    // too. Each entry is the text as it stood when the signal was emitted.
    std::vector<QString> progress;
    QObject::connect(&view, &DeviceDetailView::installProgressChanged, [&] { progress.push_back(view.installProgress()); });
    bool heldWhileRunning = false;
    // Every signal overwrites the flag, so the value checked afterwards belongs to the last one,
    // emitted when the text turned to "正在安装…". It shows that the task and the display hold last
    // beyond the upload into the package manager's work.
    QObject::connect(&view, &DeviceDetailView::installProgressChanged, [&] {
        heldWhileRunning = backgroundTasks_.activeCount() == 1 && idleTimer_.isIdleTimerDisabled();
    });

    installThroughPicker(view, picked.copy);

    // Three lines: the outcome, the name of the copy, and the verdict in the box's own word.
    EXPECT_EQ(view.installResult(), QStringLiteral("安装成功 ✅\ncopy-Game Player.apk\nSuccess"));
    EXPECT_FALSE(view.isInstalling());
    EXPECT_FALSE(view.installPercent().has_value());
    EXPECT_EQ(view.installProgress(), QStringLiteral("正在安装…")) << "the last text stays";

    // "正在上传 N%" with N rising from 0, and "正在安装…" last.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), QStringLiteral("正在上传 0%"));
    EXPECT_EQ(progress.back(), QStringLiteral("正在安装…"));
    // Starts below zero so that the first entry, 0%, passes the strict comparison in the loop.
    int previous = -1;
    // Stops one short of the end because the last entry is "正在安装…", which carries no number.
    for (size_t k = 0; k + 1 < progress.size(); ++k) {
        ASSERT_TRUE(progress[k].startsWith(QStringLiteral("正在上传 ")) && progress[k].endsWith('%')) << progress[k].toStdString();
        // "正在上传 " is four characters and a space, so mid(5) of "正在上传 25%" leaves "25%" and
        // chopped(1) leaves "25".
        const int percent = progress[k].mid(5).chopped(1).toInt();
        // Strictly greater: upload reports that round to the same percentage must not emit the
        // same text again.
        EXPECT_GT(percent, previous);
        // A finished upload shows the installing text instead, so 100 is never displayed as a
        // percentage.
        EXPECT_LT(percent, 100);
        previous = percent;
    }

    // Display kept awake and a background task held for exactly the installation.
    EXPECT_TRUE(heldWhileRunning);
    // One switch on and one off for the whole run: the timer is not touched again for each
    // progress report.
    EXPECT_EQ(idleTimer_.changes, (std::vector<bool>{true, false}));
    EXPECT_EQ(backgroundTasks_.activeCount(), 0u);

    // The box got the person's bytes; the copy is gone, the original untouched.
    // The box lists `cmd`: the package streams into its package manager.
    auto streamed = box->waitForEvent("install", 1s);
    ASSERT_TRUE(streamed);
    // Equal hashes show that the streamed package is the picked file byte for byte.
    EXPECT_EQ((*streamed)["sha256"], kestro::testing::sha256Hex(apk));
    // No push event, so the older way of copying the file to the box first was not used as well.
    EXPECT_TRUE(box->events("push").empty());
    ASSERT_TRUE(box->waitForEvent("install", 1s));
    EXPECT_EQ(box->events("install").front()["verdict"], "Success");
    EXPECT_FALSE(fs::exists(picked.copy));
    // Asserted separately so that a deleted original is reported as such and not as a difference
    // in content.
    ASSERT_TRUE(fs::exists(picked.original));
    EXPECT_EQ(readFile(picked.original), apk);
}

// Two ways to fail, one by the package manager's verdict and one by losing the connection while it
// works. Both must go through the same clean-up as a success: timer released, background task
// ended, copy deleted, original kept.
TEST_F(DeviceActionsTest, EachInstallFailureShowsItsDescriptionAndStillDeletesTheCopy) {
    struct Case {
        const char* name;
        std::function<void(tvbox::BoxConfig&)> configure;
        std::string content;
        const char* expected;  // part of the description
    } cases[] = {
        {"package manager refuses", [](tvbox::BoxConfig& c) { c.packageManager.failure = "INSTALL_FAILED_INSUFFICIENT_STORAGE"; },
         kestro::testing::minimalApk(), "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]"},
        {"connection dropped during pm", [](tvbox::BoxConfig& c) { c.packageManager.dropConnection = true; },
         kestro::testing::minimalApk(), "连接断了"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own box and screen, but the recorders belong to the fixture and keep
        // their content from the previous case, so they are cleared below.
        auto box = startBox(c.configure);
        auto& view = connectedView(*box);
        // Cleared after the connection is up, so that only changes made by the installation are
        // counted.
        idleTimer_.changes.clear();
        pickerCompletion_ = nullptr;
        auto picked = pickFile(c.content, std::string(c.name) + ".apk");

        installThroughPicker(view, picked.copy);

        const QString result = view.installResult();
        // The fixed part of the result is checked as a prefix and the case's own reason as a
        // substring, so wording around that reason is left free.
        EXPECT_TRUE(result.startsWith(QStringLiteral("安装失败 ❌\ncopy-") + QString::fromUtf8(c.name) +
                                      QStringLiteral(".apk\n安装失败：")))
            << result.toStdString();
        EXPECT_TRUE(result.contains(QString::fromUtf8(c.expected))) << result.toStdString();
        EXPECT_FALSE(view.isInstalling());
        EXPECT_FALSE(view.installPercent().has_value());
        EXPECT_EQ(idleTimer_.changes, (std::vector<bool>{true, false}));
        EXPECT_EQ(backgroundTasks_.activeCount(), 0u);
        EXPECT_FALSE(fs::exists(picked.copy));
        EXPECT_EQ(readFile(picked.original), c.content);
        // Takes the finished screen off display before the next round replaces the box and the
        // view.
        view.disappear();
    }
}

// The app and a `kestro install` in a terminal put two packages on one box at the same time, on a
// box that streams packages and on one that takes them by push: each shows its own package's verdict
// and the box has both.
TEST_F(DeviceActionsTest, TheAppAndACommandInstallingAtOnceEachGetTheirOwnVerdict) {
    for (const bool oldBox : {false, true}) {
        SCOPED_TRACE(oldBox ? "a box without cmd" : "a box with cmd");
        auto box = startBox([&](tvbox::BoxConfig& config) {
            // Half a second in the package manager makes it likely that the two installations
            // overlap.
            config.packageManager.installSeconds = 0.5;
            // Without both features the box cannot take a streamed package, which leaves push
            // followed by an install from the box's temporary directory.
            if (oldBox) config.features = {.cmd = false, .abbExec = false};
        });
        auto& view = connectedView(*box);
        pickerCompletion_ = nullptr;
        auto picked = pickFile(kestro::testing::apkWithManifest("tv.example.fromapp", 3), "fromapp.apk");
        const fs::path other = dir_ / "fromcommand.apk";
        kestro::testing::writeFileBytes(other, kestro::testing::apkWithManifest("tv.example.fromcommand", 4));

        view.pickAPKFile();
        ASSERT_TRUE(pickerCompletion_) << "the picker was presented";
        // Starts the app's installation and returns; the command is launched directly afterwards,
        // without waiting for a result.
        pickerCompletion_(picked.copy);
        // The command runs as a process of its own, with configuration and data directories under
        // the test's directory, so it shares the box with the app but not these directories.
        kestro::testing::ChildProcess command(
            {KESTRO_EXECUTABLE, "--json", "-s", hostOf(*box), "install", other.string()}, dir_,
            oldBox ? "kestro-old" : "kestro",
            {"KESTRO_CONFIG_DIR=" + (dir_ / "cli-config").string(), "KESTRO_DATA_DIR=" + (dir_ / "cli-data").string()});
        ASSERT_TRUE(waitUntil([&] { return view.showingInstallResult(); }, 30s)) << "waited for the app's result";
        // The exit code is asserted before the output is parsed, because the JSON parser throws on
        // text that is not JSON.
        ASSERT_EQ(command.wait(30s), std::optional<int>(0)) << command.err();

        EXPECT_EQ(view.installResult(), QStringLiteral("安装成功 ✅\ncopy-fromapp.apk\nSuccess"));
        // Only the first line is parsed. Without a newline find() returns npos, and substr() then
        // takes the whole output.
        const auto line = nlohmann::json::parse(command.out().substr(0, command.out().find('\n')));
        EXPECT_EQ(line["ok"], true) << line;
        // Keyed by package because either installation may finish first; the order of the events
        // is not part of the promise.
        std::map<std::string, std::string> verdicts;
        for (const auto& event : box->events("install")) verdicts[event["package"]] = event["verdict"];
        EXPECT_EQ(verdicts, (std::map<std::string, std::string>{{"tv.example.fromapp", "Success"},
                                                                {"tv.example.fromcommand", "Success"}}));
        // On the box without cmd, both packages pass through this directory as files. An empty
        // directory shows that each installer removed its own.
        EXPECT_TRUE(fs::is_empty(*box->hostPath("/data/local/tmp"))) << "neither left a file behind";
        view.setShowingInstallResult(false);
        view.disappear();
    }
}

// A file that cannot install at all is refused before anything goes to the box, and its copy goes.
TEST_F(DeviceActionsTest, AFileThatIsNotAPackageIsRefusedBeforeAnyUpload) {
    auto box = startBox();
    auto& view = connectedView(*box);
    // Plain bytes, the start of a PNG image, and a proper zip archive that lacks
    // AndroidManifest.xml. The second has an explicit length of 16 because it contains NUL bytes,
    // at the first of which a plain C string would end.
    const std::string contents[] = {"just some bytes", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
                                    kestro::testing::storedZip({{"classes.dex", "dex"}})};
    for (const auto& content : contents) {
        // One view serves all three files, so the stored callback has to be cleared for the helper
        // to notice that the picker was presented again.
        pickerCompletion_ = nullptr;
        auto picked = pickFile(content, "picture.apk");
        installThroughPicker(view, picked.copy);
        EXPECT_EQ(view.installResult(), QStringLiteral("安装失败 ❌\ncopy-picture.apk\n这不是安装包（APK）文件"));
        EXPECT_FALSE(fs::exists(picked.copy));
        EXPECT_EQ(readFile(picked.original), content);
        fs::remove(picked.original);
        // Dismisses the result; the next round would otherwise take this one for its own.
        view.setShowingInstallResult(false);
    }
    // A package can reach the box by push or by stream, so both logs have to be empty.
    EXPECT_TRUE(box->events("push").empty()) << "nothing was uploaded";
    EXPECT_TRUE(box->events("install_stream").empty()) << "nothing was uploaded";
    EXPECT_TRUE(box->events("install").empty());
}

// The package manager's failure codes that a person can act on get a hint on a line below the
// verdict, which itself stays as the box worded it; other codes get none.
TEST_F(DeviceActionsTest, AnInstallFailureWithAKnownCodeShowsItsHint) {
    // The first three are real Android failure codes; the last is made up and stands for a code
    // the app does not know.
    const char* codes[] = {"INSTALL_FAILED_INSUFFICIENT_STORAGE", "INSTALL_FAILED_OLDER_SDK",
                           "INSTALL_FAILED_USER_RESTRICTED", "INSTALL_FAILED_SOMETHING_NEW"};
    for (const char* code : codes) {
        SCOPED_TRACE(code);
        auto box = startBox([&](tvbox::BoxConfig& config) { config.packageManager.failure = code; });
        auto& view = connectedView(*box);
        pickerCompletion_ = nullptr;
        // Named after the code, so each round has files of its own and the second line of the
        // result can be checked against it.
        auto picked = pickFile(kestro::testing::minimalApk(), std::string(code) + ".apk");
        installThroughPicker(view, picked.copy);
        // The number of lines is the point: outcome, name and verdict make three, and a hint adds
        // exactly one more. The hint must therefore not contain a line break itself.
        const QStringList lines = view.installResult().split(QLatin1Char('\n'));
        ASSERT_GE(lines.size(), 3);
        EXPECT_EQ(lines[0], QStringLiteral("安装失败 ❌"));
        EXPECT_EQ(lines[1], QStringLiteral("copy-") + QString::fromUtf8(code) + QStringLiteral(".apk"));
        // The closing bracket is left out of the prefix, so the box may add details after the
        // code.
        EXPECT_TRUE(lines[2].startsWith(QStringLiteral("安装失败：Failure [") + QString::fromUtf8(code)))
            << lines[2].toStdString();
        // The expected hint comes from the same lookup the services offer, so this test checks
        // where the hint is shown and not its wording.
        const auto hint = adb::installHint(code);
        if (hint) {
            ASSERT_EQ(lines.size(), 4);
            EXPECT_EQ(lines[3], QString::fromStdString(*hint));
        } else {
            EXPECT_EQ(lines.size(), 3) << "no hint for a code without one";
        }
        view.disappear();
    }
}

// Three picked files on a real box: uploaded and installed one after another, in the order picked,
// the one that is no package left out, and every file in the result.
TEST_F(DeviceActionsTest, SeveralPickedFilesInstallInOrderOnTheBox) {
    auto box = startBox();
    auto& view = connectedView(*box);
    // The two packages differ in size (200 and 100 KiB of payload) and so in hash, which lets the
    // box's log prove which was installed first.
    const std::string first = kestro::testing::apkWithPayload(200 * 1024, 1);
    const std::string third = kestro::testing::apkWithPayload(100 * 1024, 3);
    auto a = pickFile(first, "first.apk");
    auto b = pickFile("not a package", "second.apk");
    auto c = pickFile(third, "third.apk");
    std::vector<QString> lines;
    QObject::connect(&view, &DeviceDetailView::installBatchLineChanged, [&] { lines.push_back(view.installBatchLine()); });

    view.pickAPKFile();
    ASSERT_TRUE(pickerCompletion_);
    // Same order as with a real choice: first the news that files were chosen, then the copies.
    // One completion call carries all three.
    pickerAccepted_();
    pickerCompletion_(std::vector<fs::path>{a.copy, b.copy, c.copy});
    ASSERT_TRUE(waitUntil([&] { return view.showingInstallResult(); }, 30s)) << "waited for the three files";

    // The count includes the file that is refused, so the numbering runs to 3/3 although only two
    // packages reach the box.
    EXPECT_EQ(lines, (std::vector<QString>{QStringLiteral("安装中（1/3）：copy-first.apk"),
                                           QStringLiteral("安装中（2/3）：copy-second.apk"),
                                           QStringLiteral("安装中（3/3）：copy-third.apk")}));
    // Several files use a different layout from a single one: a mark and the name on one line, the
    // outcome below it, and a blank line between files. The refusal of the second does not stop
    // the third.
    EXPECT_EQ(view.installResult(), QStringLiteral("✅ copy-first.apk\nSuccess\n\n❌ copy-second.apk\n这不是安装包（APK）文件\n\n"
                                                   "✅ copy-third.apk\nSuccess"));
    const auto installs = box->events("install");
    // Asserted, because the two lines below index into the list.
    ASSERT_EQ(installs.size(), 2u);
    EXPECT_EQ(installs[0]["sha256"], kestro::testing::sha256Hex(first));
    EXPECT_EQ(installs[1]["sha256"], kestro::testing::sha256Hex(third));
    for (const auto& picked : {a, b, c}) EXPECT_FALSE(fs::exists(picked.copy));
    EXPECT_EQ(idleTimer_.changes, (std::vector<bool>{true, false})) << "one installation held the display awake";
    EXPECT_EQ(backgroundTasks_.activeCount(), 0u);
}

TEST_F(DeviceActionsTest, ProgressTextTruncatesTheFractionAndSaysInstallingAtOne) {
    // The view never appears or connects here: applyInstallProgress() is called directly, and the
    // text depends on the fraction alone.
    auto box = startBox();
    auto& view = makeView(*box);
    struct Case {
        double fraction;
        const char* text;
    } cases[] = {
        {0.0, "正在上传 0%"}, {0.257, "正在上传 25%"}, {0.5, "正在上传 50%"},
        {0.999, "正在上传 99%"}, {1.0, "正在安装…"},
    };
    // The percentage is cut, not rounded: 0.257 gives 25.7 and shows 25%, and 0.999 shows 99%. The
    // screen thus never claims 100% while bytes are still on their way; only exactly 1.0 changes
    // the text to installing.
    for (const auto& c : cases) {
        view.applyInstallProgress(c.fraction);
        EXPECT_EQ(view.installProgress(), QString::fromUtf8(c.text)) << c.fraction;
        // Despite its name this holds the fraction from 0 to 1 with nothing cut off, so 0.257
        // stays 0.257 while the text says 25%.
        EXPECT_EQ(view.installPercent(), c.fraction);
    }
}

TEST_F(DeviceActionsTest, PickerOutcomesReachTheScreen) {
    auto box = startBox();
    auto& view = connectedView(*box);
    struct Case {
        DocumentPickerError::Case error;
        const char* notice;  // nullptr: nothing shown
    } cases[] = {
        {DocumentPickerError::Case::cancelled, nullptr},
        {DocumentPickerError::Case::noPresenter, "选择文件失败：找不到可以弹出选择器的窗口"},
        {DocumentPickerError::Case::notAPK, "选择文件失败：请选择 .apk 文件"},
    };
    for (const auto& c : cases) {
        // Both the flag and the text are reset, otherwise the cancelled case could not be told
        // from a notice left over from another one.
        view.setShowingNotice(false);
        view.setNotice(QString());
        pickerCompletion_ = nullptr;
        view.pickAPKFile();
        ASSERT_TRUE(pickerCompletion_);
        // `pickerAccepted_` is not called, so these outcomes arrive while the screen is not yet
        // marked as installing.
        pickerCompletion_(DocumentPickerError(c.error));
        EXPECT_EQ(view.showingNotice(), c.notice != nullptr) << static_cast<int>(c.error);
        EXPECT_EQ(view.notice(), c.notice ? QString::fromUtf8(c.notice) : QString());
        EXPECT_FALSE(view.isInstalling());
    }
}

// From the moment the person has chosen a file until its private copy is there, the screen is
// busy installing: nothing else can be picked or scanned. A copy that fails frees the screen again.
TEST_F(DeviceActionsTest, AChosenFileCountsAsInstallingUntilItsCopyArrives) {
    auto box = startBox();
    auto& view = connectedView(*box);
    // One file is enough for both cases: the failing one never hands the copy over, so it is still
    // there for the one that succeeds.
    auto picked = pickFile(kestro::testing::minimalApk());

    struct Case {
        const char* name;
        // Reads `pickerCompletion_` when called, not when the table is built, so it uses the
        // callback stored by the current round.
        std::function<void()> deliver;
        bool installs;
    } cases[] = {
        {"the copy fails", [&] { pickerCompletion_(DocumentPickerError(DocumentPickerError::Case::copyFailed)); }, false},
        {"the copy arrives", [&] { pickerCompletion_(picked.copy); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view.setShowingNotice(false);
        pickerCompletion_ = nullptr;
        pickerAccepted_ = nullptr;
        view.pickAPKFile();
        ASSERT_TRUE(pickerCompletion_ && pickerAccepted_);
        // Opening the picker must not block the screen by itself, because the person may still
        // cancel.
        EXPECT_FALSE(view.isInstalling()) << "nothing is chosen yet";
        pickerAccepted_();
        EXPECT_TRUE(view.isInstalling());
        EXPECT_FALSE(view.canPickAPK());
        EXPECT_FALSE(view.canScan());
        EXPECT_FALSE(view.installPercent().has_value()) << "the bar is indeterminate while the copy is made";
        // The line falls back to this general text while there is no upload figure to show.
        EXPECT_EQ(view.installProgressLine(), QStringLiteral("正在处理…"));

        c.deliver();
        // The failed copy has to undo what `pickerAccepted_` did, or the screen would stay busy
        // with no installation that could ever end it.
        if (!c.installs) {
            EXPECT_FALSE(view.isInstalling());
            EXPECT_TRUE(view.canPickAPK());
            EXPECT_EQ(view.notice(), QStringLiteral("选择文件失败：读不了这个文件"));
            continue;
        }
        EXPECT_TRUE(view.isInstalling());
        // The busy state passes straight from waiting for the copy to uploading, with no gap in
        // which another file could be picked.
        EXPECT_EQ(view.installProgress(), QStringLiteral("正在上传 0%"));
        ASSERT_TRUE(waitUntil([&] { return view.showingInstallResult(); }, 20s)) << "waited for the install result";
        EXPECT_EQ(view.installResult(), QStringLiteral("安装成功 ✅\ncopy-Game Player.apk\nSuccess"));
        EXPECT_TRUE(view.canPickAPK());
    }
}

// The screen owns each copy it is given, even one it refuses, and has to delete it itself.
TEST_F(DeviceActionsTest, ASecondInstallIsRefusedWhileOneRunsAndItsCopyDeleted) {
    auto box = startBox([](tvbox::BoxConfig& config) { config.packageManager.installSeconds = 0.3; });
    auto& view = connectedView(*box);
    auto first = pickFile(kestro::testing::minimalApk(), "first.apk");
    auto second = pickFile(kestro::testing::minimalApk(), "second.apk");

    // Both calls go directly to the view with no event processing between them, so the second is
    // certain to find the first still running.
    view.installAPK(first.copy);
    view.installAPK(second.copy);
    EXPECT_FALSE(fs::exists(second.copy)) << "the refused copy is deleted at once";
    EXPECT_TRUE(view.isInstalling());
    ASSERT_TRUE(waitUntil([&] { return view.showingInstallResult(); }, 20s)) << "waited for the install result";
    EXPECT_EQ(view.installResult(), QStringLiteral("安装成功 ✅\ncopy-first.apk\nSuccess"));
    // Gives a second installation that was queued instead of refused the time to show up in the
    // box's log before the counts are checked.
    runEventsFor(300ms);
    EXPECT_EQ(box->events("install_stream").size(), 1u);
    EXPECT_EQ(box->events("install").size(), 1u);
    EXPECT_EQ(idleTimer_.changes, (std::vector<bool>{true, false})) << "one installation held the display awake";
}

// An installation that cannot start leaves no private copy behind: without a connection, or when
// the copy arrives after the screen has gone.
TEST_F(DeviceActionsTest, AnInstallThatCannotStartDeletesItsCopy) {
    auto box = startBox();
    {
        // The inner block keeps this reference from being used further down, where the view is
        // destroyed.
        auto& view = connectedView(*box);
        view.disconnect();
        auto picked = pickFile(kestro::testing::minimalApk(), "unconnected.apk");
        view.installAPK(picked.copy);
        // Deleted before installAPK() returns: without a connection there is nothing to wait for.
        EXPECT_FALSE(fs::exists(picked.copy));
        EXPECT_FALSE(view.isInstalling());
        EXPECT_TRUE(fs::exists(picked.original));

        // Chosen while connected, copied after the connection went.
        auto late = pickFile(kestro::testing::minimalApk(), "late.apk");
        view.connect(false, false);
        ASSERT_TRUE(waitUntil([&] { return view.isConnected(); })) << "waited for the connection";
        view.pickAPKFile();
        // From here the screen counts as installing. The connection then goes before the copy
        // arrives, so the completion must both delete the copy and end the busy state.
        pickerAccepted_();
        view.disconnect();
        pickerCompletion_(late.copy);
        EXPECT_FALSE(fs::exists(late.copy));
        EXPECT_FALSE(view.isInstalling()) << "the screen is free again";
    }
    auto gone = pickFile(kestro::testing::minimalApk(), "gone.apk");
    view_->pickAPKFile();
    pickerAccepted_();
    // The completion kept by the fixture outlives the view. Called afterwards, it must not touch
    // the destroyed screen but still has to delete the copy, as nobody else will.
    view_.reset();
    pickerCompletion_(gone.copy);
    EXPECT_FALSE(fs::exists(gone.copy));
    EXPECT_EQ(box->events("push").size(), 0u);
    EXPECT_EQ(box->events("install_stream").size(), 0u);
}

TEST_F(DeviceActionsTest, TheRealPickerWithoutAWindowReportsNoPresenter) {
    auto box = startBox();
    auto& view = makeView(*box, /*fakePicker=*/false);
    view.pickAPKFile();
    // The outcome is waited for, since it need not arrive before pickAPKFile() returns.
    ASSERT_TRUE(waitUntil([&] { return view.showingNotice(); }, 2s)) << "waited for the picker's outcome";
    EXPECT_EQ(view.notice(), QStringLiteral("选择文件失败：找不到可以弹出选择器的窗口"));
}

// ---- text, reboot ---------------------------------------------------------------------------------

TEST_F(DeviceActionsTest, SentTextArrivesTypedAsWrittenAndEmptiesTheField) {
    auto box = startBox();
    auto& view = connectedView(*box);
    // Characters that a shell or Android's `input text` treats specially: quotes, spaces, a
    // backslash and percent signs. "a%sb" matters most, because `input text` turns %s into a
    // space, while here the two characters themselves have to arrive.
    const char* texts[] = {"50% it's", "100%", "a b", "it's", "a%sb", "say \"hi\" \\ ok"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // All texts go to one box with one growing log; only events from this index on belong to
        // the current text.
        const size_t from = box->eventCount();
        // The wait below ends when a notice shows, so the one from the previous text has to be
        // dismissed first.
        view.setShowingNotice(false);
        view.setTextToSend(QString::fromUtf8(text));
        ASSERT_TRUE(view.canSendText());
        view.sendTextToTV();
        EXPECT_TRUE(view.isSendingText());
        // The field still holds the text at this point; what blocks a second send is the one under
        // way.
        EXPECT_FALSE(view.canSendText());
        ASSERT_TRUE(waitUntil([&] { return view.showingNotice(); })) << "waited for the send to finish";

        EXPECT_EQ(view.notice(), QStringLiteral("已发送到电视"));
        EXPECT_TRUE(view.textToSend().isEmpty());
        EXPECT_FALSE(view.isSendingText());
        // The command is the escaping function's, and what the box typed is the text itself.
        auto shell = box->waitForEvent("shell", 1s, {}, from);
        ASSERT_TRUE(shell);
        // Only the start is compared, up to the semicolon, because the screen appends more to the
        // command.
        EXPECT_TRUE((*shell)["command"].get<std::string>().starts_with(adb::inputTextCommand(text) + ";"));
        std::string typed;
        const auto all = box->events();
        // One send may be logged as several text events, so the pieces are joined in order before
        // the comparison.
        for (size_t k = from; k < all.size(); ++k)
            if (all[k]["event"] == "text") typed += all[k]["text"].get<std::string>();
        EXPECT_EQ(typed, text);
    }
}

TEST_F(DeviceActionsTest, AFailedSendKeepsTheTextAndSaysWhy) {
    // The box turns down the stream that would carry the `input` command, so the send fails before
    // anything is typed.
    auto box = startBox([](tvbox::BoxConfig& config) { config.faults.refuseOpen = "shell:input"; });
    auto& view = connectedView(*box);
    view.setTextToSend(QStringLiteral("hello"));
    view.sendTextToTV();
    ASSERT_TRUE(waitUntil([&] { return view.showingNotice(); })) << "waited for the send to fail";
    EXPECT_TRUE(view.notice().startsWith(QStringLiteral("发送失败：")));
    // Longer than the prefix alone, so some reason follows it, whatever its wording.
    EXPECT_GT(view.notice().size(), QStringLiteral("发送失败：").size());
    // The field is emptied only after a success; here the person can send again without retyping.
    EXPECT_EQ(view.textToSend(), QStringLiteral("hello"));
    EXPECT_FALSE(view.isSendingText());
    EXPECT_TRUE(box->events("text").empty());
}

#if KESTRO_HELPER_APKS_BUILT  // the helper's APKs in the build tree
// Chinese text on a box without the helper input method: the offer, then the helper goes on the
// box (the package the app ships), then the text arrives as written. With the helper there, the
// next Chinese text simply arrives.
TEST_F(DeviceActionsTest, ChineseTextArrivesThroughTheHelperOnceItIsInstalled) {
    auto box = startBox();
    auto& view = connectedView(*box);
    view.setTextToSend(QStringLiteral("你好，世界"));
    view.sendTextToTV();
    // Waits for either outcome, so an unexpected notice ends the wait early and the next line
    // prints it instead of a timeout.
    ASSERT_TRUE(waitUntil([&] { return view.showingHelperOffer() || view.showingNotice(); })) << "waited for the outcome";
    ASSERT_TRUE(view.showingHelperOffer()) << view.notice().toStdString();
    EXPECT_TRUE(box->events("text").empty()) << "nothing typed half-way";

    // One call does both steps: it installs the helper and then sends the text that is still in
    // the field.
    view.installHelperAndSend();
    ASSERT_TRUE(waitUntil([&] { return view.showingNotice(); }, 60s)) << "waited for the helper and the text";
    EXPECT_EQ(view.notice(), QStringLiteral("已发送到电视"));
    EXPECT_TRUE(view.textToSend().isEmpty());
    const auto installs = box->events("install");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0]["package"], "io.appium.settings");
    EXPECT_EQ(installs[0]["verdict"], "Success");
    ASSERT_EQ(box->events("text").size(), 1u);
    EXPECT_EQ(box->events("text")[0]["text"], "你好，世界");

    view.setShowingNotice(false);
    view.setTextToSend(QStringLiteral("中文 and English"));
    view.sendTextToTV();
    ASSERT_TRUE(waitUntil([&] { return view.showingNotice(); })) << "waited for the second text";
    EXPECT_FALSE(view.showingHelperOffer());
    EXPECT_EQ(view.notice(), QStringLiteral("已发送到电视"));
    std::string typed;
    for (const auto& e : box->events("text")) typed += e["text"].get<std::string>();
    // Both sends joined: the first Chinese text arrived once and was not typed again, and the
    // second followed with its mixed content intact.
    EXPECT_EQ(typed, "你好，世界中文 and English");
    // Still the one installation from before: the helper is found on the box and not installed
    // again.
    EXPECT_EQ(box->events("install").size(), 1u);
}
#else
// A build without the helper's APKs: the offer's "安装" names the package that brings them, and
// nothing goes to the box.
TEST_F(DeviceActionsTest, WithoutTheHelpersPackagesTheInstallNamesWhereToGetThem) {
    auto box = startBox();
    auto& view = connectedView(*box);
    view.setTextToSend(QStringLiteral("你好"));
    view.sendTextToTV();
    // Ends on a notice as well, so that a failure in place of the offer is printed by the next
    // check.
    ASSERT_TRUE(waitUntil([&] { return view.showingHelperOffer() || view.showingNotice(); })) << "waited for the offer";
    ASSERT_TRUE(view.showingHelperOffer()) << view.notice().toStdString();
    view.installHelperAndSend();
    ASSERT_TRUE(waitUntil([&] { return view.showingNotice(); })) << "waited for the refusal";
    EXPECT_TRUE(view.notice().contains(QStringLiteral("kestro-helper-ime"))) << view.notice().toStdString();
    // Nothing was uploaded, and the text was not sent in part either.
    EXPECT_TRUE(box->events("push_start").empty());
    EXPECT_TRUE(box->events("text").empty());
}
#endif

// A box that refuses to restart says so instead of the reboot notice, in its own words.
TEST_F(DeviceActionsTest, ARefusedRebootShowsTheBoxsReason) {
    auto box = startBox([](tvbox::BoxConfig& config) { config.faults.refuseReboot = true; });
    auto& view = connectedView(*box);
    view.rebootBox();
    ASSERT_TRUE(waitUntil([&] { return view.showingNotice(); })) << "waited for the reboot to fail";
    // The screen's own prefix, followed by the box's message word for word.
    EXPECT_EQ(view.notice(), QStringLiteral("重启失败：reboot: Operation not permitted"));
    // The log has this event only for a restart that takes place, so a refused one leaves none.
    EXPECT_TRUE(box->events("reboot").empty());
    EXPECT_TRUE(view.isConnected());
    // The refusal has to release the button again; the connection was never lost, so no reconnect
    // would do it.
    EXPECT_TRUE(view.canReboot());
}

TEST_F(DeviceActionsTest, RebootShowsTheNoticeAndTheScreenReconnects) {
    auto box = startBox();
    auto& view = connectedView(*box);
    const auto first = view.connection();
    view.rebootBox();
    ASSERT_TRUE(waitUntil([&] { return view.showingNotice(); })) << "waited for the reboot command";
    EXPECT_EQ(view.notice(), QStringLiteral("盒子正在重启"));
    EXPECT_TRUE(box->waitForEvent("reboot", 1s));

    // The box drops the connection and is back after a while: the screen reconnects by itself.
    ASSERT_TRUE(waitUntil([&] { return !view.isConnected(); }, 5s)) << "waited for the drop";
    EXPECT_EQ(view.statusText(), QStringLiteral("连接断了，正在重连…"));
    ASSERT_TRUE(waitUntil([&] { return view.isConnected(); }, 15s)) << "waited for the reconnect";
    // A different connection shows that the screen made a new one and did not go back to the old.
    EXPECT_NE(view.connection(), first);
    EXPECT_EQ(view.remote()->connection(), view.connection()) << "the panel follows the new connection";
    EXPECT_TRUE(box->waitForEvent("boot", 1s));
}

TEST_F(DeviceActionsTest, ASecondRebootTapWhileOneIsOnItsWayDoesNothing) {
    auto box = startBox();
    auto& view = connectedView(*box);
    view.rebootBox();
    EXPECT_FALSE(view.canReboot()) << "the button rests while the reboot is on its way";
    // These calls go past the resting button straight to the method, so the method itself has to
    // ignore them.
    view.rebootBox();
    view.rebootBox();
    ASSERT_TRUE(waitUntil([&] { return view.showingNotice(); })) << "waited for the reboot command";
    EXPECT_EQ(view.notice(), QStringLiteral("盒子正在重启"));
    ASSERT_TRUE(waitUntil([&] { return view.isConnected(); }, 15s)) << "waited for the reconnect";
    EXPECT_TRUE(view.canReboot());
    const auto shells = box->events("shell");
    // Other shell commands may be in the log too, so only those that are exactly "reboot" are
    // counted. One command and one restart show that the extra calls were dropped and not queued.
    EXPECT_EQ(std::count_if(shells.begin(), shells.end(), [](const auto& e) { return e["command"] == "reboot"; }), 1);
    EXPECT_EQ(box->events("reboot").size(), 1u);
}

TEST_F(DeviceActionsTest, ARebootThatCannotOpenTheShellSaysWhy) {
    // Here the shell stream itself is turned down, so the command never runs; in the refused
    // reboot above it runs and the box answers with an error.
    auto box = startBox([](tvbox::BoxConfig& config) { config.faults.refuseOpen = "shell:reboot"; });
    auto& view = connectedView(*box);
    view.rebootBox();
    ASSERT_TRUE(waitUntil([&] { return view.showingNotice(); })) << "waited for the reboot to fail";
    EXPECT_TRUE(view.notice().startsWith(QStringLiteral("重启失败："))) << view.notice().toStdString();
    EXPECT_TRUE(box->events("reboot").empty());
    EXPECT_TRUE(view.isConnected());
}

TEST_F(DeviceActionsTest, WithoutAConnectionNoActionIsOfferedOrRuns) {
    // The box rejects the authorization, so the screen tries to connect but is never connected.
    auto box = startBox([](tvbox::BoxConfig& config) { config.auth = tvbox::AuthPolicy::deny; });
    auto& view = makeView(*box);
    view.appear();
    // With text in the field, canSendText() can only be false because of the missing connection.
    view.setTextToSend(QStringLiteral("x"));
    EXPECT_FALSE(view.canPickAPK());
    EXPECT_FALSE(view.canScan());
    EXPECT_FALSE(view.canReboot());
    EXPECT_FALSE(view.canSendText());
    EXPECT_FALSE(view.offersRemote());
    // No title while an attempt is under way; after disconnect() the button offers to connect
    // again.
    EXPECT_EQ(view.barButtonTitle(), QString());

    view.disconnect();  // no connection at all now
    EXPECT_EQ(view.barButtonTitle(), QStringLiteral("重连"));
    auto picked = pickFile(kestro::testing::minimalApk());
    // From here the actions are called directly, as if the disabled buttons did not exist: each
    // method has to check for the connection itself.
    view.installAPK(picked.copy);
    view.sendTextToTV();
    view.rebootBox();
    view.openRemote();
    // Well past the 60 points that open the panel, so only the missing connection keeps it shut.
    view.edgeDragEnded(200);
    // Lets work that was wrongly started in the background surface before the checks.
    runEventsFor(200ms);
    EXPECT_FALSE(view.isInstalling());
    EXPECT_FALSE(view.isSendingText());
    EXPECT_FALSE(view.showingNotice());
    EXPECT_FALSE(view.showingRemote());
    EXPECT_TRUE(idleTimer_.changes.empty());
    EXPECT_TRUE(box->events("shell").empty());
}

TEST_F(DeviceActionsTest, EnablementFollowsConnectionInstallAndText) {
    auto box = startBox([](tvbox::BoxConfig& config) { config.packageManager.installSeconds = 0.5; });
    auto& view = connectedView(*box);
    EXPECT_EQ(view.barButtonTitle(), QStringLiteral("断开"));
    EXPECT_TRUE(view.canPickAPK());
    EXPECT_TRUE(view.canScan());
    EXPECT_TRUE(view.canReboot());
    EXPECT_FALSE(view.canSendText()) << "nothing to send yet";
    EXPECT_TRUE(view.offersRemote());

    auto picked = pickFile(kestro::testing::minimalApk());
    view.installAPK(picked.copy);
    EXPECT_FALSE(view.canPickAPK());
    EXPECT_FALSE(view.canScan());
    // An installation blocks picking and scanning but not the reboot.
    EXPECT_TRUE(view.canReboot());
    EXPECT_EQ(view.installProgressLine(), QStringLiteral("正在上传 0%"));
    ASSERT_TRUE(waitUntil([&] { return !view.isInstalling(); }, 20s)) << "waited for the install";
    EXPECT_TRUE(view.canPickAPK());
}

// ---- QR links ---------------------------------------------------------------------------------------

TEST_F(DeviceActionsTest, ScannedTextsOpenOnlyHttpLinks) {
    auto box = startBox();
    auto& view = makeView(*box);
    struct Case {
        const char* text;
        const char* opened;  // the link handed to the browser, or nullptr
    } cases[] = {
        {"  HTTPS://Example.com/paste?id=7 \n", "https://example.com/paste?id=7"},
        {"\thttp://192.168.1.20:8080/t\r\n", "http://192.168.1.20:8080/t"},
        {"hTTp://tv.local", "http://tv.local"},
        {"ftp://example.com/file", nullptr},
        {"just some words", nullptr},
        {"example.com/no-scheme", nullptr},
        {"mailto:someone@example.com", nullptr},
        {"", nullptr},
        {" \n ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        openedLinks_.clear();
        view.setShowingNotice(false);
        // Cleared as well, so that each refused text has to set the message anew.
        view.setNotice(QString());
        view.handleScannedLink(QString::fromUtf8(c.text));
        if (c.opened) {
            ASSERT_EQ(openedLinks_.size(), 1u);
            EXPECT_EQ(openedLinks_.front().toString(), QString::fromUtf8(c.opened));
            EXPECT_FALSE(view.showingNotice());
        } else {
            EXPECT_TRUE(openedLinks_.empty());
            EXPECT_TRUE(view.showingNotice());
            EXPECT_EQ(view.notice(), QStringLiteral("这个二维码里不是链接"));
        }
    }
}

TEST_F(DeviceActionsTest, ALinkTheDesktopCannotOpenSaysSo) {
    auto box = startBox();
    auto& view = makeView(*box);
    opens_ = false;
    view.handleScannedLink(QStringLiteral("https://example.com"));
    // The link was handed over exactly once; the notice comes from the reported failure and not
    // from a check of the text.
    EXPECT_EQ(openedLinks_.size(), 1u);
    EXPECT_TRUE(view.showingNotice());
    EXPECT_EQ(view.notice(), QStringLiteral("打不开这个链接"));
}

// ---- remote panel and help ------------------------------------------------------------------------

TEST_F(DeviceActionsTest, RemotePanelOpensAndClosesOnlyPastItsThresholds) {
    auto box = startBox();
    auto& view = connectedView(*box);
    EXPECT_EQ(view.remote()->connection(), view.connection());
    EXPECT_TRUE(view.remote()->keysEnabled());

    // Opening takes a drag to the right of strictly more than 60 points: 60 does nothing, 60.5
    // opens, and a drag to the left does not count however long it is.
    view.edgeDragEnded(60);
    EXPECT_FALSE(view.showingRemote()) << "60 points is not more than 60";
    view.edgeDragEnded(-100);
    EXPECT_FALSE(view.showingRemote());
    view.edgeDragEnded(60.5);
    EXPECT_TRUE(view.showingRemote());
    EXPECT_FALSE(view.offersRemote()) << "no tab or strip while the panel is open";

    // Closing mirrors this with a strict limit of 80 points to the left: -80 and +120 leave the
    // panel open, -80.5 closes it.
    view.panelDragEnded(-80);
    EXPECT_TRUE(view.showingRemote()) << "80 points is not more than 80";
    view.panelDragEnded(120);
    EXPECT_TRUE(view.showingRemote());
    view.panelDragEnded(-80.5);
    EXPECT_FALSE(view.showingRemote());

    // The panel's own close button closes it the same way.
    view.openRemote();
    ASSERT_TRUE(view.showingRemote());
    view.remote()->close();
    EXPECT_FALSE(view.showingRemote());

    // An open panel stays open when the connection goes; its keys follow.
    view.openRemote();
    view.disconnect();
    // Disconnecting disables the keys but leaves it to the person to close the panel.
    EXPECT_TRUE(view.showingRemote());
    EXPECT_FALSE(view.remote()->keysEnabled());
    EXPECT_FALSE(view.offersRemote());
}

TEST_F(DeviceActionsTest, HelpTextEndsWithTheLiveKeyFingerprint) {
    auto box = startBox();
    auto& view = makeView(*box);
    // Taken from the same key manager that the screen's keyFingerprint callback reads, so the text
    // must show the current key.
    const std::string fingerprint = keyManager_.keyFingerprint();
    ASSERT_EQ(fingerprint.size(), 8u);
    // Compared as a whole, so any change to the help text, such as a new shortcut, has to be made
    // here too.
    const QString expected = QStringLiteral(
        "第一次连接时，电视上会弹出“允许 USB 调试吗？”的窗口，请在电视上点“允许”。之后再连就不用点了（重装 App 会换钥匙，要再点一次）。打开 App 会自动连上次的盒子。\n\n"
        "扫一扫：电视上显示二维码时（比如传文字页面），扫一下就在系统浏览器里打开那个页面，粘贴文字点发送，中文也能发到电视上。遥控器：从屏幕左边往右滑，或者点左边的小标签，就能拉出来（窗口够宽时点“遥控器”，它在操作旁边打开）；点外面、往左拉或按 Esc 就收回去。"
        "遥控器打开时也能用键盘：方向键、回车（确定）、退格（返回）、Home（主页）、M（菜单）、P（电源）、+ 和 -（音量）、0（静音）。\n\n"
        "键盘：Tab 在按钮之间移动，回车或空格按下，Esc 关掉弹窗；Ctrl+R 刷新设备，Ctrl+O 安装 APK，Ctrl+K 打开遥控器，Alt+← 返回。\n\n"
        "钥匙指纹：") + QString::fromStdString(fingerprint) + QStringLiteral("（两次打开一样，说明钥匙存住了）");
    EXPECT_EQ(view.helpText(), expected);
}

}  // namespace
}  // namespace kestro::ui::device
