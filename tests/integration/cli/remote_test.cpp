// `kestro remote`: one key sender for the session, long presses, and the count of presses that
// wait for the box.

#include "cli_fixture.h"

#include <gtest/gtest.h>

namespace kestro::cli {
namespace {
using nlohmann::json;
using testing::CliTest;

TEST_F(CliTest, RemoteSendsLongPressesAsOne) {
    auto box = startBox();
    // "l" then Enter, a capital H, Shift+Down, then a plain tap.
    auto result = run({"-s", box->address(), "remote"}, "l\rH\x1b[1;2Bmq");
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::pair<int, bool>> keys;
    for (const auto& event : box->events("key")) keys.emplace_back(event["code"], event.value("longpress", false));
    EXPECT_EQ(keys, (std::vector<std::pair<int, bool>>{{23, true}, {3, true}, {20, true}, {82, false}}));
    EXPECT_NE(result.out.find("已发送：确定（长按）\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("已发送：菜单\n"), std::string::npos) << result.out;
}

// Presses made while the box is still starting `input` wait, are counted on the status line, and
// go out together in the next run, in order.
TEST_F(CliTest, RemoteShowsWaitingPressesAndSendsThemInOrder) {
    auto box = startBox([](tvbox::BoxConfig& config) { config.inputDelaySeconds = 0.4; });
    auto result = run({"-s", box->address(), "remote"}, "\x1b[B\x1b[B\x1b[C\x1b[Bq", false, /*inIsTerminal=*/true);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(eventValues<int>(*box, "key", "code"), (std::vector<int>{20, 20, 22, 20}));
    EXPECT_NE(result.out.find("按下：下  · 等待中：4"), std::string::npos) << result.out;
    size_t runs = 0;
    for (const auto& event : box->events("shell")) {
        runs += event["command"].get<std::string>().find("input keyevent") != std::string::npos ? 1 : 0;
    }
    EXPECT_LE(runs, 2u) << "presses made while a run is under way go together in the next one";
}

}  // namespace
}  // namespace kestro::cli
