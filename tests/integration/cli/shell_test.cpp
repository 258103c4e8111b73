// `kestro shell` on one box: with shell protocol v2 (the box's default) and on a box that offers
// only the plain shell service.

#include "cli_fixture.h"

#include <gtest/gtest.h>

namespace kestro::cli {
namespace {
using testing::CliTest;

class ShellTest : public CliTest {};

TEST_F(ShellTest, WithShellV2TheStatusStandardErrorAndInputAreTheCommands) {
    auto box = startBox();
    struct Case {
        std::string command;
        std::string input;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"exit 3", "", 3, "", ""},
        {"echo out; echo err >&2; false", "", 1, "out\n", "err\n"},
        {"sh-missing-tool", "", 127, "", "sh: sh-missing-tool: not found\n"},
        // Standard input reaches the command, and its end ends the command's input.
        {"cat", "hi\nthere\n", 0, "hi\nthere\n", ""},
        {"cat; echo end", "", 0, "end\n", ""},
        {"cat - > /data/local/tmp/in.txt; cat /data/local/tmp/in.txt", "saved", 0, "saved", ""},
    };
    for (const auto& c : cases) {
        auto result = run({"-s", box->address(), "shell", c.command}, c.input);
        EXPECT_EQ(result.status, c.status) << c.command << "\n" << result.err;
        EXPECT_EQ(result.out, c.out) << c.command;
        EXPECT_EQ(result.err, c.err) << c.command;
    }
    for (const auto& event : box->events("shell")) EXPECT_EQ(event.value("protocol", ""), "v2") << event.dump();
}

TEST_F(ShellTest, ACommandRunsAsLongAsItTakesUnlessTimeoutCutsIt) {
    // The deadline of the box's short commands is no limit for `kestro shell`.
    platform::Durations shortened;
    shortened.shellAction = 0.2;
    platform::setDurationsForTesting(shortened);
    auto box = startBox();
    auto slow = run({"-s", box->address(), "shell", "sleep 0.6; echo done"});
    EXPECT_EQ(slow.status, 0) << slow.err;
    EXPECT_EQ(slow.out, "done\n");

    auto cut = run({"-s", box->address(), "shell", "--timeout", "0.5", "echo a; sleep 5; echo b"});
    EXPECT_EQ(cut.status, 124);
    EXPECT_EQ(cut.out, "a\n");
    EXPECT_EQ(cut.err, "命令运行超过 0.5 秒，已停止（--timeout）\n");
    // The box's command stops with its stream.
    EXPECT_TRUE(box->waitForEvent("shell_exit", std::chrono::seconds(3),
                                  [](const auto& event) { return event["command"] == "echo a; sleep 5; echo b"; }));
}

TEST_F(ShellTest, WithoutShellV2TheStatusComesFromALineThatIsNeverShown) {
    auto box = startBox([](tvbox::BoxConfig& config) { config.faults.noShellV2 = true; });
    struct Case {
        std::string command;
        int status;
        std::string out;
    } cases[] = {
        {"echo out; false", 1, "out\n"},
        {"echo -n partial; true", 0, "partial"},
        {"echo KESTRO_STATUS; echo x >&2", 0, "KESTRO_STATUS\nx\n"},
        {"cat", 0, ""},
    };
    for (const auto& c : cases) {
        auto result = run({"-s", box->address(), "shell", c.command});
        EXPECT_EQ(result.status, c.status) << c.command << "\n" << result.err;
        EXPECT_EQ(result.out, c.out) << c.command;
        EXPECT_EQ(result.err, "") << c.command;
    }
    // A command that ends the box's shell itself leaves no status line: that is said, not hidden.
    auto exited = run({"-s", box->address(), "shell", "exit 3"});
    EXPECT_EQ(exited.status, 1);
    EXPECT_EQ(exited.err, "设备没有报告命令的退出状态\n");
    for (const auto& event : box->events("shell")) EXPECT_FALSE(event.contains("protocol")) << event.dump();
}

}  // namespace
}  // namespace kestro::cli

namespace kestro::cli {
namespace {

// KESTRO_SERIAL names the default box; ANDROID_SERIAL does when KESTRO_SERIAL is not set; -s wins
// over both.
TEST_F(ShellTest, TheEnvironmentNamesTheDefaultBox) {
    auto ours = startBox([](tvbox::BoxConfig& config) { config.model = "ours"; });
    auto adbs = startBox([](tvbox::BoxConfig& config) { config.model = "adbs"; });
    auto named = startBox([](tvbox::BoxConfig& config) { config.model = "named"; });
    auto model = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"shell", "getprop", "ro.product.model"});
        auto result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    };
    ::setenv("ANDROID_SERIAL", adbs->address().c_str(), 1);
    EXPECT_EQ(model({}), "adbs\n");
    ::setenv("KESTRO_SERIAL", ours->address().c_str(), 1);
    EXPECT_EQ(model({}), "ours\n");
    EXPECT_EQ(model({"-s", named->address()}), "named\n");
    ::setenv("KESTRO_SERIAL", "not an address", 1);
    auto wrong = run({"key", "home"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.err.rfind("地址不对：", 0), 0u) << wrong.err;
    ::unsetenv("KESTRO_SERIAL");
    ::unsetenv("ANDROID_SERIAL");
}

}  // namespace
}  // namespace kestro::cli
