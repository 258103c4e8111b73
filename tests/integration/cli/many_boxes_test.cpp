// One command on several packages and several boxes: order, independence of the boxes, the
// transfer limit, JSON lines and the summary.

#include "cli_fixture.h"

#include "../../support/apk_builder.h"
#include "tvbox/events.h"

#include <gtest/gtest.h>

#include <regex>

#include <map>
#include <set>

namespace kestro::cli {
namespace {
using nlohmann::json;
using testing::CliTest;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each line checked against the schema of every JSON line.
std::vector<json> jsonLines(const std::string& text) {
    std::vector<json> lines;
    for (const auto& line : testing::jsonLinesOf(text)) lines.push_back(line);
    return lines;
}

// An old box's install pushes the package under a name of its own and removes it afterwards.
bool isInstallCleanUp(const json& event) {
    static const std::regex cleanUp("rm -f /data/local/tmp/kestro_install_([0-9a-f]{16})\\.apk "
                                    "/data/local/tmp/kestro_install_\\1\\.log");
    return std::regex_match(event["command"].get<std::string>(), cleanUp);
}

// The second of three packages fails (an older version than the box has): the third still
// installs, the clean-up reaches the box after each, and the exit status and summary say so.
TEST_F(CliTest, ThreePackagesInstallInOrderAndAFailureDoesNotStopTheNext) {
    auto box = startBox([](tvbox::BoxConfig& config) { config.features = {.cmd = false, .abbExec = false}; });
    auto a = writeFile("a.apk", testing::apkWithManifest("com.example.a", 1));
    auto bNewer = writeFile("b-9.apk", testing::apkWithManifest("com.example.b", 9));
    auto bOlder = writeFile("b-3.apk", testing::apkWithManifest("com.example.b", 3));
    auto c = writeFile("c.apk", testing::apkWithManifest("com.example.c", 1));
    ASSERT_EQ(run({"-s", box->address(), "install", bNewer.string()}).status, 0);
    const size_t before = box->eventCount();

    auto result = run({"-s", box->address(), "install", a.string(), bOlder.string(), c.string()}, {}, /*errIsTerminal=*/true);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "a.apk：安装成功：Success\nc.apk：安装成功：Success\n");
    EXPECT_TRUE(contains(result.err, "b-3.apk：安装失败：Failure [INSTALL_FAILED_VERSION_DOWNGRADE]")) << result.err;
    EXPECT_TRUE(contains(result.err, "\n提示：")) << result.err;
    EXPECT_TRUE(contains(result.err, "3 个安装包：2 个成功，失败的：b-3.apk\n")) << result.err;
    // Each package has its own progress line, named.
    for (const char* name : {"正在上传 a.apk [", "正在上传 b-3.apk [", "正在上传 c.apk ["}) {
        EXPECT_TRUE(contains(result.err, name)) << name;
    }

    // One connection, and for each package: upload, verdict, clean-up, before the next upload.
    std::vector<std::string> steps;
    const auto events = box->events();
    for (size_t i = before; i < events.size(); ++i) {
        const std::string name = events[i]["event"];
        if (name == "connection" || name == "push_start") steps.push_back(name);
        if (name == "install") steps.push_back(events[i]["package"].get<std::string>() + " " + events[i]["verdict"].get<std::string>());
        if (name == "shell" && isInstallCleanUp(events[i])) steps.push_back("clean-up");
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"connection", "push_start", "com.example.a Success", "clean-up",
                                               "push_start", "com.example.b Failure [INSTALL_FAILED_VERSION_DOWNGRADE]",
                                               "clean-up", "push_start", "com.example.c Success", "clean-up"}));
    EXPECT_TRUE(std::filesystem::is_empty(*box->hostPath("/data/local/tmp"))) << "every copy was removed";
}

// Ten boxes, three of them bad in different ways: the seven others get the file, every box gets a
// JSON line, and the summary names exactly the three.
TEST_F(CliTest, TenBoxesWhereThreeFailDoNotHoldEachOtherUp) {
    platform::Durations shortened;
    shortened.handshakeScreen = 1;
    platform::setDurationsForTesting(shortened);
    std::string content(2 << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) % 251);
    auto file = writeFile("movie.bin", content);

    std::vector<std::shared_ptr<tvbox::Box>> good;
    for (int i = 0; i < 7; ++i) good.push_back(startBox([i](tvbox::BoxConfig& config) { config.model = "电视" + std::to_string(i); }));
    auto denying = startBox([](tvbox::BoxConfig& config) { config.auth = tvbox::AuthPolicy::deny; });
    auto dropping = startBox([](tvbox::BoxConfig& config) { config.faults.closeAfterBytes = 600000; });
    const std::string unreachable = testing::LoopbackNetwork::pick().hostAndPort(2);

    std::vector<std::string> order;
    for (size_t i = 0; i < good.size(); ++i) {
        if (i == 2) order.push_back(unreachable);
        if (i == 4) order.push_back(denying->address());
        if (i == 5) order.push_back(dropping->address());
        order.push_back(good[i]->address());
    }
    std::vector<std::string> args{"--json"};
    for (const auto& address : order) args.insert(args.end(), {"-s", address});
    args.insert(args.end(), {"push", file.string(), "/sdcard/movie.bin"});
    auto result = run(args);
    EXPECT_EQ(result.status, 1);

    for (const auto& box : good) {
        auto pushes = box->events("push");
        ASSERT_EQ(pushes.size(), 1u) << box->address();
        EXPECT_EQ(pushes[0]["sha256"], testing::sha256Hex(content));
    }
    std::map<std::string, json> byBox;
    json summary;
    for (const auto& line : jsonLines(result.out)) {
        if (line["type"] == "summary") summary = line;
        else byBox[line["box"]] = line;
    }
    ASSERT_EQ(byBox.size(), 10u) << result.out;
    for (const auto& box : good) {
        EXPECT_EQ(byBox[box->address()]["step"], "push");
        EXPECT_EQ(byBox[box->address()]["ok"], true);
        EXPECT_EQ(byBox[box->address()]["message"], "已上传到 /sdcard/movie.bin（2097152 字节）");
        EXPECT_EQ(byBox[box->address()]["code"], "ok");
    }
    EXPECT_EQ(byBox[unreachable]["step"], "connect");
    EXPECT_EQ(byBox[unreachable]["code"], "unreachable");
    EXPECT_FALSE(byBox[unreachable]["detail"].is_null()) << "the system's words about the refused connection";
    EXPECT_EQ(byBox[denying->address()]["code"], "unauthorized");
    // The box drops the connection in the middle of the upload: the stream or the connection ends first.
    const json droppedCode = byBox[dropping->address()]["code"];
    EXPECT_TRUE(droppedCode == "stream_failed" || droppedCode == "disconnected") << byBox[dropping->address()];
    EXPECT_TRUE(byBox[unreachable]["message"].get<std::string>().rfind("连接失败：", 0) == 0) << byBox[unreachable];
    EXPECT_EQ(byBox[denying->address()]["step"], "connect");
    EXPECT_EQ(byBox[denying->address()]["message"], "等待授权超时：请在电视上允许 USB 调试授权，然后重试");
    EXPECT_EQ(byBox[dropping->address()]["step"], "push");
    EXPECT_EQ(byBox[dropping->address()]["ok"], false);

    const std::set<std::string> bad{unreachable, denying->address(), dropping->address()};
    EXPECT_EQ(summary["succeeded"], 7);
    EXPECT_EQ(std::set<std::string>(summary["failed_boxes"].begin(), summary["failed_boxes"].end()), bad);
    EXPECT_EQ(summary["code"], "failed");
    EXPECT_TRUE(contains(result.err, "7 台成功，3 台没有完成：\n")) << result.err;
    for (const auto& address : order) EXPECT_EQ(contains(result.err, address + "）：") || contains(result.err, "  " + address + "："),
                                                bad.count(address) == 1)
        << address << "\n" << result.err;
}

// --jobs 2: the boxes' shared event log never shows more than two pushes under way, and does show
// two (the limit is not one).
TEST_F(CliTest, JobsBoundsTheTransfersInFlight) {
    const auto log = scratch / "events.jsonl";
    auto sink = tvbox::EventSink::open(log.string());
    std::vector<std::string> args{"--jobs", "2"};
    for (int i = 0; i < 6; ++i) {
        auto box = startBox([&](tvbox::BoxConfig& config) { config.eventSink = sink; });
        args.insert(args.end(), {"-s", box->address()});
    }
    auto file = writeFile("big.bin", std::string(8 << 20, 'k'));
    args.insert(args.end(), {"push", file.string(), "/sdcard/big.bin"});
    auto result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;

    std::ifstream in(log);
    int inFlight = 0;
    int most = 0;
    int finished = 0;
    for (std::string line; std::getline(in, line);) {
        auto event = json::parse(line);
        if (event["event"] == "push_start") most = std::max(most, ++inFlight);
        if (event["event"] == "push") --inFlight, ++finished;
    }
    EXPECT_EQ(finished, 6);
    EXPECT_EQ(most, 2);
}

// --all names every saved device; key, text, shell and reboot reach each box, each with its line.
TEST_F(CliTest, EveryActionRunsOnEveryNamedBox) {
    auto first = startBox();
    auto second = startBox([](tvbox::BoxConfig& config) { config.model = "卧室电视"; });
    ASSERT_EQ(run({"add", first->address()}).status, 0);
    ASSERT_EQ(run({"add", second->address()}).status, 0);

    auto keys = run({"--all", "key", "home", "back"});
    EXPECT_EQ(keys.status, 0) << keys.err;
    auto text = run({"--all", "text", "hello world"});
    EXPECT_EQ(text.status, 0) << text.err;
    auto shell = run({"--all", "--json", "shell", "getprop", "ro.product.model"});
    EXPECT_EQ(shell.status, 0) << shell.err;
    for (const auto& box : {first, second}) {
        EXPECT_EQ(eventValues<int>(*box, "key", "code"), (std::vector<int>{3, 4})) << box->address();
        EXPECT_EQ(eventValues<std::string>(*box, "text", "text"), std::vector<std::string>{"hello world"});
    }
    std::map<std::string, std::string> outputs;
    for (const auto& line : jsonLines(shell.out)) {
        if (line["type"] == "step") outputs[line["box"]] = line["output"];
    }
    EXPECT_EQ(outputs[first->address()], "客厅电视\n");
    EXPECT_EQ(outputs[second->address()], "卧室电视\n");

    // One box named with --json: JSON lines as well.
    auto single = run({"--json", "-s", first->address(), "key", "ok"});
    auto singleLines = jsonLines(single.out);
    ASSERT_EQ(singleLines.size(), 2u) << single.out;
    EXPECT_EQ(singleLines[0]["step"], "key");
    EXPECT_EQ(singleLines[0]["ok"], true);

    // Several boxes on a pipe without --json: text, a line for each box.
    auto plain = run({"-s", first->address(), "-s", second->address(), "text", "hi"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(contains(plain.out, "客厅电视（" + first->address() + "）：")) << plain.out;
    EXPECT_TRUE(contains(plain.out, "卧室电视（" + second->address() + "）：")) << plain.out;
    EXPECT_TRUE(contains(plain.out, "全部完成：2 台设备都成功了\n")) << plain.out;
    EXPECT_EQ(plain.out.find('{'), std::string::npos) << plain.out;

    auto rebooted = run({"--json", "-s", first->address(), "-s", second->address(), "reboot"});
    EXPECT_EQ(rebooted.status, 0) << rebooted.err;
    auto lines = jsonLines(rebooted.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["message"], "盒子正在重启");
    auto summary = cli::jsonLine("summary");
    summary["boxes"] = 2;
    summary["succeeded"] = 2;
    summary["failed_boxes"] = json::array();
    summary["stopped_boxes"] = json::array();
    summary["interrupted"] = false;
    summary["ok"] = true;
    summary["code"] = "ok";
    summary["message"] = "全部完成：2 台设备都成功了";
    EXPECT_EQ(lines[2], json::parse(summary.dump()));
    EXPECT_EQ(first->events("reboot").size(), 1u);
    EXPECT_EQ(second->events("reboot").size(), 1u);
}

}  // namespace
}  // namespace kestro::cli
