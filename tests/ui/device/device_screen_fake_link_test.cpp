// The device screen against fake links: every outcome arrives exactly when the test says, so the
// orders that a real box makes rare (a late answer from a replaced link, a second tap while the
// first is on its way) are checked every time, and without a network.

#include "ui/device/device_detail_view.h"

#include "adb/services/install_hints.h"
#include "platform/durations.h"

#include "../../support/test_files.h"
#include "fake_device_link.h"
#include "silent_idle_timer.h"
#include "ui_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace kestro::ui::device {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeDeviceLink;
using testing::runEventsFor;
using testing::SilentIdleTimer;
using testing::waitUntil;

class FakeLinkScreenTest : public ::testing::Test {
protected:
    FakeLinkScreenTest() : dir_(testing::makeTempDir("kestro-fake-link")) {
        platform::Durations durations;
        durations.reconnectDelay = 0.05;
        platform::setDurationsForTesting(durations);
        DeviceScreenContext context;
        context.links = links_.factory();
        context.backgroundTasks = &backgroundTasks_;
        context.idleTimer = &idleTimer_;
        context.keyFingerprint = [] { return std::string("0badf00d"); };
        view_ = std::make_unique<DeviceDetailView>(store::TVDevice{"10.0.0.7", "客厅", std::nullopt}, context);
    }
    ~FakeLinkScreenTest() override {
        view_.reset();
        platform::setDurationsForTesting({});
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Shown and connected through the first link.
    FakeDeviceLink& connected() {
        view_->appear();
        links_.last().finishConnect();
        EXPECT_TRUE(waitUntil([&] { return view_->isConnected(); })) << "waited for the outcome to reach the screen";
        return links_.last();
    }

    // A private copy of a picked package, under the name the picker gives it.
    fs::path copyNamed(const std::string& name) {
        const fs::path file = dir_ / name;
        kestro::testing::writeFileBytes(file, kestro::testing::minimalApk());
        return file;
    }

    fs::path dir_;
    testing::FakeLinks links_;
    BackgroundTasks backgroundTasks_;
    SilentIdleTimer idleTimer_;
    std::unique_ptr<DeviceDetailView> view_;
};

TEST_F(FakeLinkScreenTest, OnlyTheCurrentLinksEndIsALostConnection) {
    auto& first = connected();
    EXPECT_EQ(first.lastHandshakeTimeout, platform::durations().handshakeScreen);
    EXPECT_EQ(view_->statusText(), QStringLiteral("已连接到 客厅电视"));

    // "重连" while connected replaces the link; the old one's end is no loss.
    view_->connect(false, false);
    ASSERT_EQ(links_.made.size(), 2u);
    EXPECT_EQ(first.disconnects, 1);
    runEventsFor(150ms);
    EXPECT_EQ(view_->reconnectAttempts(), 0);
    auto& second = links_.last();
    second.finishConnect();
    ASSERT_TRUE(waitUntil([&] { return view_->isConnected(); }));

    // The current link's end is.
    second.drop();
    ASSERT_TRUE(waitUntil([&] { return view_->reconnectAttempts() == 1; }));
    EXPECT_EQ(view_->statusText(), QStringLiteral("连接断了，正在重连…"));
    ASSERT_TRUE(waitUntil([&] { return links_.made.size() == 3; })) << "waited for the automatic attempt";

    // After "断开", a late success of that attempt is closed at once and changes nothing.
    auto& third = links_.last();
    view_->disconnect();
    EXPECT_EQ(view_->statusText(), QStringLiteral("已断开连接"));
    third.finishConnect();
    runEventsFor(100ms);
    EXPECT_FALSE(view_->isConnected());
    EXPECT_EQ(third.disconnects, 2) << "closed by 断开, and again when its late success arrived";
    EXPECT_FALSE(third.isConnected());
}

TEST_F(FakeLinkScreenTest, AnUnconfirmedKeyShowsTheHintAndNoRetryFollows) {
    view_->appear();
    links_.last().sendKey("4F:A1");
    ASSERT_TRUE(waitUntil([&] { return view_->awaitingAllow(); }));
    EXPECT_TRUE(view_->statusText().endsWith(QStringLiteral("电视上显示的指纹：4F:A1"))) << view_->statusText().toStdString();
    links_.last().finishConnect(link::LinkError{link::LinkError::Kind::authorizationTimeout, "认证超时"});
    ASSERT_TRUE(waitUntil([&] { return view_->authFailed(); }));
    EXPECT_EQ(view_->errorMessage(), QString::fromUtf8(DeviceDetailView::kAuthorizationHint));
    runEventsFor(150ms);
    EXPECT_EQ(links_.made.size(), 1u);

    // Any other failure shows its own description.
    view_->connect(false, false);
    links_.last().finishConnect(link::LinkError{link::LinkError::Kind::other, "连接失败：拒绝连接"});
    ASSERT_TRUE(waitUntil([&] { return !view_->isConnecting(); }));
    EXPECT_EQ(view_->errorMessage(), QStringLiteral("连接失败：拒绝连接"));

    // Out of time before the key went anywhere: the box did not answer; nobody is asked to allow.
    view_->connect(false, false);
    links_.last().finishConnect(link::LinkError{link::LinkError::Kind::authorizationTimeout, "认证超时"});
    ASSERT_TRUE(waitUntil([&] { return !view_->isConnecting(); }));
    EXPECT_EQ(view_->errorMessage(), QString::fromUtf8(DeviceDetailView::kNotAnsweringText));
    EXPECT_FALSE(view_->authFailed());

    // The news of a key sent by an attempt that was replaced changes nothing.
    view_->connect(false, false);
    auto& replaced = links_.last();
    view_->connect(false, false);
    replaced.sendKey("4F:A1");
    runEventsFor(50ms);
    EXPECT_FALSE(view_->awaitingAllow());
    EXPECT_EQ(view_->statusText(), QStringLiteral("正在连接…"));
}

TEST_F(FakeLinkScreenTest, ARebootGoesOutOnceWhileItIsOnItsWay) {
    auto& link = connected();
    for (int tap = 0; tap < 3; ++tap) view_->rebootBox();
    EXPECT_EQ(link.pendingReboots.size(), 1u);
    EXPECT_FALSE(view_->canReboot());

    FakeDeviceLink::finishFirst(link.pendingReboots, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return view_->showingNotice(); }));
    EXPECT_EQ(view_->notice(), QStringLiteral("盒子正在重启"));
    EXPECT_TRUE(view_->canReboot());
    view_->rebootBox();
    EXPECT_EQ(link.pendingReboots.size(), 1u) << "the next tap sends the next reboot";
    FakeDeviceLink::finishFirst(link.pendingReboots, link::LinkError{link::LinkError::Kind::other, "打不开"});
    ASSERT_TRUE(waitUntil([&] { return view_->notice() == QStringLiteral("重启失败：打不开"); }));
}

TEST_F(FakeLinkScreenTest, OneInstallAtATimeAndItsCopyGoesAfterTheResult) {
    auto& link = connected();
    const fs::path first = copyNamed("1-a.apk");
    const fs::path second = copyNamed("2-b.apk");
    view_->installAPK(first);
    view_->installAPK(second);
    EXPECT_EQ(link.installs, (std::vector<fs::path>{first}));
    EXPECT_FALSE(fs::exists(second));

    link.installProgress(0.5);
    link.installProgress(1.0);
    ASSERT_TRUE(waitUntil([&] { return view_->installProgress() == QStringLiteral("正在安装…"); }));
    EXPECT_TRUE(fs::exists(first)) << "the copy stays while the installation runs";
    FakeDeviceLink::finishFirst(link.pendingInstalls, link::LinkError{link::LinkError::Kind::other, "安装失败：空间不足"},
                                std::string());
    ASSERT_TRUE(waitUntil([&] { return view_->showingInstallResult(); }));
    EXPECT_EQ(view_->installResult(), QStringLiteral("安装失败 ❌\na.apk\n安装失败：空间不足"));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(view_->isInstalling());
    EXPECT_EQ(backgroundTasks_.activeCount(), 0u);
}

// Several picked files install one after another as one installation: the progress names the file
// on its way, a failure does not stop the next file, and one result lists every file, a failure
// with its hint below it.
TEST_F(FakeLinkScreenTest, SeveralFilesInstallOneAfterAnotherAndTheResultListsEach) {
    auto& link = connected();
    const std::vector<fs::path> files = {copyNamed("1-tv player.apk"), copyNamed("2-weather.apk"), copyNamed("3-news.apk")};
    const std::string olderSdk = "安装失败：Failure [INSTALL_FAILED_OLDER_SDK: Requires newer sdk version #34 (current version is #30)]";
    view_->installAPKs(files);
    EXPECT_TRUE(view_->isInstalling());
    EXPECT_EQ(backgroundTasks_.activeCount(), 1u);
    EXPECT_EQ(view_->installBatchLine(), QStringLiteral("安装中（1/3）：tv player.apk"));
    EXPECT_EQ(link.installs, (std::vector<fs::path>{files[0]})) << "one file at a time";
    link.installProgress(0.5);
    ASSERT_TRUE(waitUntil([&] { return view_->installProgress() == QStringLiteral("正在上传 50%"); }));

    struct Step {
        std::optional<link::LinkError> error;
        const char* result;
        const char* nextLine;  // the batch line once the next file is on its way
    } steps[] = {
        {std::nullopt, "Success", "安装中（2/3）：weather.apk"},
        {link::LinkError{link::LinkError::Kind::other, olderSdk}, "", "安装中（3/3）：news.apk"},
        {std::nullopt, "Success", nullptr},
    };
    for (size_t k = 0; k < std::size(steps); ++k) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(view_->showingInstallResult()) << "one result, at the end";
        FakeDeviceLink::finishFirst(link.pendingInstalls, steps[k].error, std::string(steps[k].result));
        if (steps[k].nextLine) {
            ASSERT_TRUE(waitUntil([&] { return link.installs.size() == k + 2; })) << "waited for the next file";
            EXPECT_EQ(view_->installBatchLine(), QString::fromUtf8(steps[k].nextLine));
            EXPECT_EQ(view_->installProgress(), QStringLiteral("正在上传 0%"));
            EXPECT_TRUE(view_->isInstalling());
        }
        ASSERT_TRUE(waitUntil([&] { return !fs::exists(files[k]); })) << "each copy goes once its file is done";
    }
    ASSERT_TRUE(waitUntil([&] { return view_->showingInstallResult(); }));
    const QString hint = QString::fromStdString(*adb::installHint(olderSdk));
    EXPECT_EQ(view_->installResult(), QStringLiteral("✅ tv player.apk\nSuccess\n\n❌ weather.apk\n") +
                                          QString::fromStdString(olderSdk) + QLatin1Char('\n') + hint +
                                          QStringLiteral("\n\n✅ news.apk\nSuccess"));
    EXPECT_EQ(link.installs, files);
    EXPECT_FALSE(view_->isInstalling());
    EXPECT_EQ(backgroundTasks_.activeCount(), 0u);
    EXPECT_TRUE(view_->canPickAPK());
}

// A file that cannot install (not a ZIP with a manifest, or not named as an APK at all) is never
// handed to the link: it is listed with the reason, and the files around it install as usual.
TEST_F(FakeLinkScreenTest, AFileThatIsNotAPackageIsListedAndNeverUploaded) {
    auto& link = connected();
    const fs::path photo = dir_ / "4-photo.apk";
    kestro::testing::writeFileBytes(photo, "\x89PNG\r\n\x1a\n not a package");
    // What the picker hands over for a file that is no APK: an empty stand-in under its name.
    const fs::path notes = dir_ / "5-notes.txt";
    kestro::testing::writeFileBytes(notes, "");
    const std::vector<fs::path> files = {copyNamed("1-a.apk"), photo, notes, copyNamed("3-c.apk")};
    view_->installAPKs(files);
    FakeDeviceLink::finishFirst(link.pendingInstalls, std::nullopt, std::string("Success"));
    ASSERT_TRUE(waitUntil([&] { return link.installs.size() == 2; })) << "waited for the file after the photo";
    EXPECT_EQ(link.installs, (std::vector<fs::path>{files[0], files[3]}));
    EXPECT_FALSE(fs::exists(photo));
    FakeDeviceLink::finishFirst(link.pendingInstalls, std::nullopt, std::string("Success"));
    ASSERT_TRUE(waitUntil([&] { return view_->showingInstallResult(); }));
    EXPECT_EQ(view_->installResult(),
              QStringLiteral("✅ a.apk\nSuccess\n\n❌ photo.apk\n这不是安装包（APK）文件\n\n❌ notes.txt\n"
                             "这不是安装包（APK）文件\n\n✅ c.apk\nSuccess"));
    EXPECT_FALSE(fs::exists(notes));

    // Alone, it gives the result of one file, and the link still sees nothing.
    kestro::testing::writeFileBytes(photo, "\x89PNG\r\n\x1a\n not a package");
    view_->installAPK(photo);
    ASSERT_TRUE(waitUntil([&] { return view_->installResult().startsWith(QStringLiteral("安装失败")); }));
    EXPECT_EQ(view_->installResult(), QStringLiteral("安装失败 ❌\nphoto.apk\n这不是安装包（APK）文件"));
    EXPECT_EQ(link.installs.size(), 2u);
}

// The box dropped the connection between two files and the screen reconnected: the next file goes
// over the new connection.
TEST_F(FakeLinkScreenTest, TheNextFileGoesOverTheScreensCurrentConnection) {
    auto& first = connected();
    const std::vector<fs::path> files = {copyNamed("1-a.apk"), copyNamed("2-b.apk")};
    view_->installAPKs(files);
    view_->connect(false, false);
    auto& second = links_.last();
    second.finishConnect();
    ASSERT_TRUE(waitUntil([&] { return view_->isConnected(); }));
    FakeDeviceLink::finishFirst(first.pendingInstalls, link::LinkError{link::LinkError::Kind::other, "未连接到设备"},
                                std::string());
    ASSERT_TRUE(waitUntil([&] { return !second.installs.empty(); })) << "waited for the second file";
    EXPECT_EQ(second.installs, (std::vector<fs::path>{files[1]}));
    EXPECT_EQ(first.installs, (std::vector<fs::path>{files[0]}));
}

// Text that only the helper input method can type, on a box without it: the screen offers to
// install the helper; once it is on the box the text goes as if sent again.
TEST_F(FakeLinkScreenTest, TextThatNeedsTheHelperOffersItAndIsSentOnceItIsThere) {
    auto& link = connected();
    const link::LinkError missing{link::LinkError::Kind::helperMissing, "电视上没有装输入助手"};
    view_->setTextToSend(QStringLiteral("你好，世界"));
    view_->sendTextToTV();
    FakeDeviceLink::finishFirst(link.pendingTexts, missing);
    ASSERT_TRUE(waitUntil([&] { return view_->showingHelperOffer(); }));
    EXPECT_FALSE(view_->showingNotice()) << "the offer says it all";
    EXPECT_FALSE(view_->isSendingText());
    EXPECT_EQ(view_->textToSend(), QStringLiteral("你好，世界"));

    view_->installHelperAndSend();
    EXPECT_FALSE(view_->showingHelperOffer());
    ASSERT_EQ(link.pendingHelperInstalls.size(), 1u);
    EXPECT_TRUE(view_->isInstalling()) << "the helper's installation shows its progress";
    EXPECT_EQ(view_->installBatchLine(), QString::fromUtf8(DeviceDetailView::kHelperInstalling));
    EXPECT_FALSE(view_->canSendText());
    EXPECT_FALSE(view_->canPickAPK()) << "one installation at a time";
    EXPECT_EQ(backgroundTasks_.activeCount(), 1u);
    link.installProgress(1.0);
    ASSERT_TRUE(waitUntil([&] { return view_->installProgress() == QStringLiteral("正在安装…"); }));

    FakeDeviceLink::finishFirst(link.pendingHelperInstalls, std::nullopt, std::string("Success"));
    ASSERT_TRUE(waitUntil([&] { return link.pendingTexts.size() == 1; })) << "waited for the text to go again";
    EXPECT_EQ(link.texts, (std::vector<std::string>{"你好，世界", "你好，世界"}));
    EXPECT_FALSE(view_->isInstalling());
    EXPECT_EQ(backgroundTasks_.activeCount(), 0u);
    EXPECT_TRUE(view_->isSendingText());
    FakeDeviceLink::finishFirst(link.pendingTexts, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return view_->showingNotice(); }));
    EXPECT_EQ(view_->notice(), QStringLiteral("已发送到电视"));
    EXPECT_TRUE(view_->textToSend().isEmpty());
}

TEST_F(FakeLinkScreenTest, TheHelperOfferDeclinedOrFailedKeepsTheText) {
    auto& link = connected();
    const link::LinkError missing{link::LinkError::Kind::helperMissing, "电视上没有装输入助手"};
    auto offer = [&] {
        view_->setShowingNotice(false);
        view_->setTextToSend(QStringLiteral("中文 and English"));
        view_->sendTextToTV();
        FakeDeviceLink::finishFirst(link.pendingTexts, missing);
        ASSERT_TRUE(waitUntil([&] { return view_->showingHelperOffer(); }));
    };

    // "取消": nothing installed, nothing sent, the text stays.
    ASSERT_NO_FATAL_FAILURE(offer());
    view_->declineHelper();
    EXPECT_FALSE(view_->showingHelperOffer());
    EXPECT_TRUE(link.pendingHelperInstalls.empty());
    EXPECT_EQ(view_->textToSend(), QStringLiteral("中文 and English"));
    EXPECT_TRUE(view_->canSendText());
    view_->installHelperAndSend();
    EXPECT_TRUE(link.pendingHelperInstalls.empty()) << "a declined offer cannot be taken up later";

    // The helper's installation fails: the reason, with its hint, and the text stays.
    ASSERT_NO_FATAL_FAILURE(offer());
    view_->installHelperAndSend();
    const std::string storage = "安装失败：Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]";
    FakeDeviceLink::finishFirst(link.pendingHelperInstalls, link::LinkError{link::LinkError::Kind::other, storage},
                                std::string());
    ASSERT_TRUE(waitUntil([&] { return view_->showingNotice(); }));
    EXPECT_EQ(view_->notice(), QStringLiteral("安装输入助手失败：") + QString::fromStdString(storage) + QLatin1Char('\n') +
                                   QString::fromStdString(*adb::installHint(storage)));
    EXPECT_EQ(view_->textToSend(), QStringLiteral("中文 and English"));
    EXPECT_FALSE(view_->isSendingText());
    EXPECT_FALSE(view_->isInstalling());
    EXPECT_EQ(link.texts.size(), 2u) << "nothing was sent after the failed installation";

    // Installed, yet the box still cannot type it: a failure like any other, no second offer.
    ASSERT_NO_FATAL_FAILURE(offer());
    view_->installHelperAndSend();
    FakeDeviceLink::finishFirst(link.pendingHelperInstalls, std::nullopt, std::string("Success"));
    ASSERT_TRUE(waitUntil([&] { return link.pendingTexts.size() == 1; }));
    FakeDeviceLink::finishFirst(link.pendingTexts, missing);
    ASSERT_TRUE(waitUntil([&] { return view_->showingNotice(); }));
    EXPECT_EQ(view_->notice(), QStringLiteral("发送失败：电视上没有装输入助手"));
    EXPECT_FALSE(view_->showingHelperOffer());
}

// 安装 while picked packages are still installing: one installation at a time, so the helper waits
// for a later "发送", and the person is told so.
TEST_F(FakeLinkScreenTest, TheHelperWaitsForAnInstallationThatRuns) {
    auto& link = connected();
    view_->installAPK(copyNamed("1-a.apk"));
    view_->setTextToSend(QStringLiteral("你好"));
    view_->sendTextToTV();
    FakeDeviceLink::finishFirst(link.pendingTexts, link::LinkError{link::LinkError::Kind::helperMissing, "没有输入助手"});
    ASSERT_TRUE(waitUntil([&] { return view_->showingHelperOffer(); }));
    view_->installHelperAndSend();
    EXPECT_TRUE(link.pendingHelperInstalls.empty());
    EXPECT_EQ(view_->notice(), QString::fromUtf8(DeviceDetailView::kHelperBusy));
    EXPECT_EQ(view_->textToSend(), QStringLiteral("你好"));
    EXPECT_TRUE(view_->isInstalling()) << "the package's installation goes on";
}

// A screen that goes while picked files still wait to be installed leaves none of their copies.
TEST_F(FakeLinkScreenTest, CopiesStillWaitingGoWithTheScreen) {
    auto& link = connected();
    const std::vector<fs::path> files = {copyNamed("1-a.apk"), copyNamed("2-b.apk"), copyNamed("3-c.apk")};
    view_->installAPKs(files);
    ASSERT_EQ(link.installs.size(), 1u);
    view_.reset();
    EXPECT_TRUE(fs::exists(files[0])) << "the file on its way goes when its installation ends";
    EXPECT_FALSE(fs::exists(files[1]));
    EXPECT_FALSE(fs::exists(files[2]));
    FakeDeviceLink::finishFirst(link.pendingInstalls, std::nullopt, std::string("Success"));
    EXPECT_FALSE(fs::exists(files[0]));
}

// What a box says reaches the screen as plain single lines, without the marks that would reorder
// them, and cut to a length: its name (title, "设备" row, status line), its refusals, its verdicts.
TEST_F(FakeLinkScreenTest, TextFromTheBoxIsShownAsOnePlainCutLine) {
    const std::string rlo = "\u202e";
    const std::string hostile = rlo + "客厅\x1b[2J电视\u2066<b>x</b>\u2069\n" + std::string(300, 'z');
    DeviceScreenContext context;
    context.links = links_.factory();
    context.backgroundTasks = &backgroundTasks_;
    context.idleTimer = &idleTimer_;
    context.keyFingerprint = [] { return std::string("0badf00d"); };
    DeviceDetailView view(store::TVDevice{"10.0.0.8", hostile, std::nullopt}, context);
    // The escape character and the marks go, the line break becomes a space, 64 characters stay.
    const QString kept = QStringLiteral("客厅[2J电视<b>x</b> ");
    const QString name = kept + QString(64 - kept.size(), QLatin1Char('z')) + QChar(0x2026);
    EXPECT_EQ(view.name(), name);

    view.appear();
    auto& link = links_.last();
    link.model = hostile;
    link.finishConnect();
    ASSERT_TRUE(waitUntil([&] { return view.isConnected(); }));
    EXPECT_EQ(view.statusText(), QStringLiteral("已连接到 ") + name);

    const std::string refusal = rlo + "Exception occurred while executing 'text':\n" + std::string(1000, 'e');
    view.setTextToSend(QStringLiteral("hi"));
    view.sendTextToTV();
    FakeDeviceLink::finishFirst(link.pendingTexts, link::LinkError{link::LinkError::Kind::other, refusal});
    ASSERT_TRUE(waitUntil([&] { return view.showingNotice(); }));
    const QString notice = view.notice();
    EXPECT_TRUE(notice.startsWith(QStringLiteral("发送失败：Exception occurred while executing 'text': eee"))) << notice.toStdString();
    EXPECT_EQ(notice.size(), QStringLiteral("发送失败：").size() + 240 + 1);
    view.disappear();
    link.forget();
}

TEST_F(FakeLinkScreenTest, TextGoesToTheLinkAsTypedAndStaysWhenItFails) {
    auto& link = connected();
    view_->setTextToSend(QStringLiteral("100% it's"));
    view_->sendTextToTV();
    EXPECT_EQ(link.texts, (std::vector<std::string>{"100% it's"}));
    EXPECT_FALSE(view_->canSendText()) << "one send at a time";
    FakeDeviceLink::finishFirst(link.pendingTexts, link::LinkError{link::LinkError::Kind::other, "连接断了"});
    ASSERT_TRUE(waitUntil([&] { return view_->showingNotice(); }));
    EXPECT_EQ(view_->notice(), QStringLiteral("发送失败：连接断了"));
    EXPECT_EQ(view_->textToSend(), QStringLiteral("100% it's"));
}

TEST_F(FakeLinkScreenTest, BackInTheForegroundOnlyADeadCurrentLinkIsReplaced) {
    auto& link = connected();
    auto foreground = [&] {
        view_->setScenePhase(DeviceDetailView::ScenePhase::background);
        view_->setScenePhase(DeviceDetailView::ScenePhase::active);
    };
    foreground();
    ASSERT_EQ(link.pendingPings.size(), 1u);
    FakeDeviceLink::finishFirst(link.pendingPings, true);
    runEventsFor(50ms);
    EXPECT_EQ(links_.made.size(), 1u) << "an answering link stays";

    // A "dead" answer about a link the screen has replaced meanwhile changes nothing.
    foreground();
    view_->connect(false, false);
    FakeDeviceLink::finishFirst(link.pendingPings, false);
    runEventsFor(50ms);
    EXPECT_EQ(links_.made.size(), 2u);
    links_.last().finishConnect();
    ASSERT_TRUE(waitUntil([&] { return view_->isConnected(); }));

    foreground();
    FakeDeviceLink::finishFirst(links_.last().pendingPings, false);
    ASSERT_TRUE(waitUntil([&] { return links_.made.size() == 3; })) << "a dead link is replaced";
    EXPECT_EQ(view_->statusText(), QStringLiteral("正在恢复连接…"));
}

TEST_F(FakeLinkScreenTest, RemoteKeysGoToTheCurrentLink) {
    auto& first = connected();
    view_->remote()->press(23);
    view_->connect(false, false);
    view_->remote()->press(19);
    EXPECT_EQ(first.keys, (std::vector<int>{23}));
    EXPECT_EQ(links_.last().keys, (std::vector<int>{19}));
    view_->disconnect();
    view_->remote()->press(20);
    EXPECT_EQ(links_.last().keys, (std::vector<int>{19})) << "no link, no press";
}

}  // namespace
}  // namespace kestro::ui::device
