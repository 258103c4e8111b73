// Unicode text typed through the helper input method on the virtual box, end to end: the box's
// shell runs the very commands the client builds, and its helper decodes what arrives.
#include "adb/services/checked_shell.h"
#include "adb/services/input_helper.h"

#include "adb/error.h"
#include "platform/durations.h"

#include "../../support/client_fixture.h"
#include "../../support/temp_dir.h"
#include "../../support/apk_builder.h"

#include <gtest/gtest.h>

namespace kestro::adb {
namespace {

namespace fs = std::filesystem;
using testing::ClientTest;

// Gives each test a running box, a connection to it and a helper package built on the spot. The
// helper is not installed here, so each test starts without it and installs it if needed.
class UnicodeTextOnBoxTest : public ClientTest {
protected:
    void SetUp() override {
        box = startBox();
        connection = connected(*box);
        testing::ManifestSpec helper;
        helper.package = kHelperPackage;
        const fs::path apk = folder / "settings_apk-debug.apk";
        testing::writeFileBytes(apk, testing::apkBytes(helper));
        // Both entries name the same APK, so whichever one the installer picks, the result is the
        // same.
        packages = {apk.string(), apk.string()};
    }
    void TearDown() override {
        ClientTest::TearDown();
        fs::remove_all(folder);
    }

    // What the box typed since event number `from`, all runs together.
    std::string typedSince(size_t from) const {
        std::string typed;
        auto events = box->events();
        for (size_t i = from; i < events.size(); ++i) {
            if (events[i]["event"] == "text") typed += events[i]["text"].get<std::string>();
        }
        return typed;
    }

    // Only ADBError is turned into text; another exception passes through and fails the test.
    // Success gives "no error", which cannot be mistaken for an error with an empty description.
    std::string errorOf(asio::awaitable<void> work) {
        try {
            run(std::move(work));
        } catch (const ADBError& e) {
            return e.errorDescription();
        }
        return "no error";
    }

    fs::path folder = testing::makeTempDir("kestro-unicode");
    HelperPackages packages;
    std::shared_ptr<tvbox::Box> box;
    std::shared_ptr<ADBConnection> connection;
};

TEST_F(UnicodeTextOnBoxTest, EveryTextArrivesExactlyAndThePreviousMethodIsSelectedAgain) {
    const auto before = run(helperStatus(connection));
    EXPECT_FALSE(before.installed);
    // With an empty name here, the later checks that the method was restored would prove little.
    ASSERT_FALSE(before.activeInputMethod.empty());
    EXPECT_EQ(run(installHelper(connection, packages)), "Success");
    EXPECT_TRUE(run(helperStatus(connection)).installed);

    std::string paragraph;
    for (int k = 0; k < 80; ++k) paragraph += "今天晚上的电视节目很精彩，我们一起看新闻。";  // 2,000 characters
    // The ampersand samples matter because the typed form of Chinese text starts with "&" and ends
    // with "-", as in '&T2BZfQ-' for 你好, so a literal "&" or "&-" must not be read as such a run.
    const std::string texts[] = {"你好", "你好，世界", "中文 and English", "100% 完成", "it's 好", "a&b", "&-", "😀",
                                 "a%sb 好", paragraph};
    for (const auto& text : texts) {
        const size_t from = box->eventCount();
        run(sendUnicodeText(connection, text));
        // A plain comparison keeps the long paragraph out of the failure output; the first 30
        // bytes are enough to tell which text failed.
        EXPECT_TRUE(typedSince(from) == text) << text.substr(0, 30);
        EXPECT_EQ(run(helperStatus(connection)).activeInputMethod, before.activeInputMethod);
    }
}

TEST_F(UnicodeTextOnBoxTest, ThePreviousMethodIsSelectedAgainAfterAFailureInTheMiddle) {
    run(installHelper(connection, packages));
    const auto before = run(helperStatus(connection));
    // The typing's second step fails on the box: the rest is skipped, the method is restored, and
    // the status line says so.
    std::string command = unicodeTextCommands("你好").at(0);
    const std::string typing = "input text '&T2BZfQ-'";
    // The typing step becomes three steps joined by &&: type, send an unknown key, type again. If
    // the expected step were not in the command, find would return npos and replace would throw,
    // so the test cannot pass on an unchanged command.
    command.replace(command.find(typing), typing.size(), typing + " && input keyevent NO_SUCH_KEY && " + typing);
    const size_t from = box->eventCount();
    // The connection and the command are parameters and not captures, so the coroutine keeps its
    // own copies in its frame.
    EXPECT_EQ(errorOf([](std::shared_ptr<ADBConnection> c, std::string command) -> asio::awaitable<void> {
                  co_await runMarkedCommand(c, command, kTextStatusMarker, 10, CommandOutput::failureWhenShown);
              }(connection, command)),
              "Error: Unknown key code: NO_SUCH_KEY");
    // The text appears once: the first step ran, and the third was skipped after the key failed.
    EXPECT_EQ(typedSince(from), "你好");
    EXPECT_EQ(run(helperStatus(connection)).activeInputMethod, before.activeInputMethod);
}

TEST_F(UnicodeTextOnBoxTest, WithoutTheHelperNothingIsTyped) {
    const auto before = run(helperStatus(connection));
    const size_t from = box->eventCount();
    // The failure must come before any typing and leave the selected input method as it was, which
    // the next two checks confirm.
    EXPECT_EQ(errorOf(sendUnicodeText(connection, "你好")), "退出码 1");
    EXPECT_EQ(typedSince(from), "");
    EXPECT_EQ(run(helperStatus(connection)).activeInputMethod, before.activeInputMethod);
}

TEST_F(UnicodeTextOnBoxTest, RemovingTheHelperLeavesTheBoxWithoutIt) {
    run(installHelper(connection, packages));
    // Without this, a failed installation would make the checks after the removal pass for the
    // wrong reason.
    ASSERT_TRUE(run(helperStatus(connection)).installed);
    run(removeHelper(connection));
    const auto after = run(helperStatus(connection));
    EXPECT_FALSE(after.installed);
    EXPECT_FALSE(after.helperSelected());
    EXPECT_FALSE(errorOf(removeHelper(connection)).empty());
}

}  // namespace
}  // namespace kestro::adb
