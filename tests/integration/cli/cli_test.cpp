/*
 * Runs whole `kestro` command lines against virtual boxes and compares three things: the exit
 * status, the text on both output streams and what the box itself recorded. Most tests go through
 * run() in this process; the last one starts the real executable through a shell. Commands in one
 * test share its settings folder, so a connect or add changes what later commands see, while the
 * next test starts with nothing saved. A box's events pile up for as long as it lives, so loops
 * that reuse a box remember the count before each command and look at the new ones. The client key
 * is the same throughout, which is why a box that has accepted it once knows it again.
 */
#include "cli/cli.h"

#include "cli_fixture.h"

#include "../../support/apk_builder.h"
#include "discovery/device_scanner.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <sys/wait.h>

#include <cstdlib>
#include <regex>

namespace kestro::cli {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;
using testing::CliEnvironment;
using testing::CliTest;
using testing::sha256Hex;



// The model printed here is the one startBox() gives a box by default. The connect both saves the
// device and makes it the default, and the two later commands depend on that.
TEST_F(CliTest, ConnectPrintsTheModelAndRemembersTheDevice) {
    auto box = startBox();
    auto connected = run({"connect", box->address()});
    EXPECT_EQ(connected.status, 0) << connected.err;
    EXPECT_EQ(connected.out, "已连接到 客厅电视\n");

    auto listed = run({"devices", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto devices = testing::jsonLinesOf(listed.out);
    ASSERT_EQ(devices.size(), 1u) << listed.out;
    EXPECT_EQ(devices[0]["box"], box->address());
    EXPECT_EQ(devices[0]["name"], "客厅电视");
    EXPECT_EQ(devices[0]["default"], true);
    // A UTC time with exactly three digits of milliseconds and a closing Z.
    EXPECT_TRUE(std::regex_match(devices[0]["last_connected"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << devices[0]["last_connected"];

    // Without -s, later commands go to the device connected last.
    auto pressed = run({"key", "home"});
    EXPECT_EQ(pressed.status, 0) << pressed.err;
    // One value means one key press: "home" is Android key code 3.
    EXPECT_EQ(eventValues<int>(*box, "key", "code"), std::vector<int>{3});
}

// A box chooses its own model text. The terminal shows it without the control characters that
// could rewrite the screen or the marks that reorder it, and cut to 64 characters; the saved
// name and the JSON keep it whole.
TEST_F(CliTest, AHostileModelIsShownDefusedAndCutButKeptWhole) {
    // Holds two escape sequences, a bell, a right-to-left override and a right-to-left mark. The
    // last two are ordinary Unicode characters, so a filter for control bytes alone would let them
    // through.
    std::string model = "\x1b[2J\x1b[H\a\u202E<b>电视</b>\u200F";  // no ";": it ends a banner field
    for (int i = 0; i < 100; ++i) model += "长";
    auto box = startBox([&](tvbox::BoxConfig& config) { config.model = model; });
    // Each harmful character turns into one U+FFFD and the printable rest stays, so ESC [2J is
    // shown as a replacement mark followed by "[2J".
    const std::string defused = "\uFFFD[2J\uFFFD[H\uFFFD\uFFFD<b>电视</b>\uFFFD";
    std::string shown = defused;
    // The 19 are 4 + 3 for the two escape sequences, 2 for the bell and the override, 3 + 2 + 4
    // for the tagged word and 1 for the last mark. That leaves 45 of the 64 characters, and the
    // ellipsis comes on top.
    for (int i = 0; i < 64 - 19; ++i) shown += "长";  // 19 characters before them
    shown += "…";

    auto connected = run({"connect", box->address()});
    EXPECT_EQ(connected.status, 0) << connected.err;
    EXPECT_EQ(connected.out, "已连接到 " + shown + "\n");

    auto listed = run({"devices"});
    EXPECT_NE(listed.out.find(box->address() + "  " + shown + "  上次连接 "), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find('\x1b'), std::string::npos);
    // JSON escapes control characters itself, so the whole model survives the round trip.
    EXPECT_EQ(testing::jsonLinesOf(run({"devices", "--json"}).out)[0]["name"], model);
}

TEST_F(CliTest, ConnectKeepsTheNameTheUserGave) {
    auto box = startBox();
    ASSERT_EQ(run({"add", box->address(), "--name", "书房"}).status, 0);
    // The address comes from -s here and not as an argument of connect; both forms must reach the
    // same saved entry.
    ASSERT_EQ(run({"-s", box->address(), "connect"}).status, 0);
    auto devices = testing::jsonLinesOf(run({"devices", "--json"}).out);
    ASSERT_EQ(devices.size(), 1u);
    // Connecting learns the box's model but must not overwrite the given name. The time below
    // shows that the entry was updated all the same.
    EXPECT_EQ(devices[0]["name"], "书房");
    EXPECT_FALSE(devices[0]["last_connected"].is_null());
}

TEST_F(CliTest, ActionsReachTheBox) {
    auto box = startBox();
    const std::string host = box->address();

    // The shell cases check where the client's own options end. Words after the command belong to
    // the device, so the -n of "echo -n hi there" and the -s of "echo -s x" travel along, while
    // --timeout 5 and a leading -- are taken off. Key names and plain numbers can be mixed: home,
    // up and 26 arrive as 3, 19 and 26.
    struct Case {
        std::vector<std::string> args;
        std::string event;  // what the box records
        const char* field;
        std::vector<json> values;
        std::string out;
    } cases[] = {
        {{"key", "home", "up", "26"}, "key", "code", {3, 19, 26}, ""},
        {{"shell", "echo", "-n", "hi", "there"}, "shell", "command", {"echo -n hi there"}, "hi there"},
        {{"shell", "--", "getprop", "ro.product.model"}, "shell", "command", {"getprop ro.product.model"}, "客厅电视\n"},
        {{"shell", "--timeout", "5", "echo", "-s", "x"}, "shell", "command", {"echo -s x"}, "-s x\n"},
    };
    for (const auto& c : cases) {
        // One box serves all the cases and two shell cases follow another, so the events of
        // earlier cases have to be skipped.
        size_t before = box->events(c.event).size();
        std::vector<std::string> args{"-s", host};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto result = run(args);
        EXPECT_EQ(result.status, 0) << c.args[1] << ": " << result.err;
        EXPECT_EQ(result.out, c.out) << c.args[1];
        auto events = box->events(c.event);
        std::vector<json> values;
        for (size_t i = before; i < events.size(); ++i) values.push_back(events[i].at(c.field));
        EXPECT_EQ(values, c.values) << c.args[1];
    }
}

// Android's `input text` reads %s as a space, so a typed "a%sb" would arrive as "a b" if it were
// passed on unchanged. Quotes, backslashes, $ and ; must likewise get through the device's shell
// untouched, and separate words are joined with one space.
TEST_F(CliTest, TextArrivesExactlyAsTyped) {
    auto box = startBox();
    // Each case: the words after "text", and what the TV types (one `input text` run or several).
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"50% it's"}, "50% it's"}, {{"100%"}, "100%"}, {{"a%sb"}, "a%sb"},         {{"%%s"}, "%%s"},
        {{"two", "words"}, "two words"}, {{"say \"hi\" \\o/ $HOME;"}, "say \"hi\" \\o/ $HOME;"},
    };
    for (const auto& [words, typed] : cases) {
        size_t before = box->events("text").size();
        std::vector<std::string> args{"-s", box->address(), "text"};
        args.insert(args.end(), words.begin(), words.end());
        auto result = run(args);
        EXPECT_EQ(result.status, 0) << typed << ": " << result.err;
        EXPECT_EQ(result.out, "已发送到电视\n");
        auto events = box->events("text");
        std::string arrived;
        // The client may need several runs for one text, so the pieces are joined before
        // comparing.
        for (size_t i = before; i < events.size(); ++i) arrived += events[i].at("text").get<std::string>();
        EXPECT_EQ(arrived, typed);
    }
}

TEST_F(CliTest, ShellOutputArrivesWhole) {
    // Text longer than many messages of an old box (4,096 bytes), with three-byte characters that
    // the message boundaries split: printed as it comes, it must still come out unchanged.
    auto box = startBox([](tvbox::BoxConfig& config) { config.maxPayload = 4096; });
    std::string text;
    // A line is 22 bytes plus the digits of its number, so 3000 lines come to 66000 + 10890 =
    // 76890 bytes. That takes at least 19 payloads of 4096 bytes, and the varying line length
    // moves the cuts to different places inside characters.
    for (int i = 0; i < 3000; ++i) text += "第" + std::to_string(i) + "行：电视盒子\n";
    auto file = writeFile("lines.txt", text);
    ASSERT_EQ(run({"-s", box->address(), "push", file.string(), "/sdcard/lines.txt"}).status, 0);
    auto shown = run({"-s", box->address(), "shell", "cat", "/sdcard/lines.txt"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not both texts of 77 kB.
    EXPECT_TRUE(shown.out == text) << "output differs: " << shown.out.size() << " bytes instead of " << text.size();
}

TEST_F(CliTest, PushSendsTheFileToThePathOrIntoTheFolder) {
    auto box = startBox();
    std::string content(200000, '\0');
    // Gives bytes from 0 to 250 in a scrambled order, so zero bytes and values above 127 are sent
    // too, and lost or moved bytes change the hash.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 % 251);
    auto file = writeFile("movie.bin", content);

    auto named = run({"-s", box->address(), "push", file.string(), "/sdcard/a.bin"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, "已上传到 /sdcard/a.bin（200000 字节）\n");
    // A target that ends in a slash is a folder, and the file's own name is appended: /sdcard/
    // becomes /sdcard/movie.bin.
    auto intoFolder = run({"-s", box->address(), "push", file.string(), "/sdcard/"});
    EXPECT_EQ(intoFolder.status, 0) << intoFolder.err;

    auto pushes = box->events("push");
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0]["path"], "/sdcard/a.bin");
    EXPECT_EQ(pushes[1]["path"], "/sdcard/movie.bin");
    // The box computes the hash from what it received, so equal hashes mean that the 200000 bytes
    // arrived unchanged.
    for (const auto& push : pushes) EXPECT_EQ(push["sha256"], sha256Hex(content));
    EXPECT_TRUE(named.err.empty()) << "no progress bar off a terminal: " << named.err;
}

TEST_F(CliTest, InstallReportsTheVerdictAndCleansUpBeforeReturning) {
    auto apk = writeApk("app.apk", {{"AndroidManifest.xml", "manifest"}, {"classes.dex", std::string(150000, 'x')}});
    // The two boxes take different routes. With cmd the install leaves no push event; without it
    // the package is pushed to a temporary file, installed from there and deleted.
    for (const bool oldBox : {false, true}) {
        SCOPED_TRACE(oldBox ? "a box without cmd" : "a box with cmd");
        auto box = startBox([&](tvbox::BoxConfig& config) {
            // Both features have to be off, since either could spare the client the temporary
            // file.
            if (oldBox) config.features = {.cmd = false, .abbExec = false};
        });
        auto installed = run({"-s", box->address(), "install", apk.string()}, {}, /*errIsTerminal=*/true);
        EXPECT_EQ(installed.status, 0) << installed.err;
        EXPECT_EQ(installed.out, "安装成功：Success\n");
        // On a terminal the upload shows a bar that ends in the install step.
        EXPECT_NE(installed.err.find("正在上传 ["), std::string::npos) << installed.err;
        EXPECT_NE(installed.err.find("正在安装…"), std::string::npos) << installed.err;
        EXPECT_EQ(eventValues<std::string>(*box, "install", "verdict"), std::vector<std::string>{"Success"});
        EXPECT_EQ(box->events("push").size(), oldBox ? 1u : 0u);
        // The remaining checks concern the temporary file, which the newer box did not get.
        if (!oldBox) continue;
        // The clean-up reached the box before the command returned: nothing is read after a wait.
        auto commands = eventValues<std::string>(*box, "shell", "command");
        ASSERT_FALSE(commands.empty());
        // The deletion has to be the last command, after the package manager has read the file.
        // The empty folder below confirms that it named the right file.
        EXPECT_TRUE(commands.back().starts_with("rm -f /data/local/tmp/kestro_install_")) << commands.back();
        EXPECT_TRUE(std::filesystem::is_empty(*box->hostPath("/data/local/tmp")));
    }
}

// (A package without a manifest no longer reaches the box at all: that case is refused before
// connecting, in outcomes_test.cpp. Here the box's package manager itself refuses the package.)
TEST_F(CliTest, InstallFailureExitsWithTheReason) {
    // The box is told to fail with this code whatever it is sent, so the package itself can be
    // well formed and pass the checks made before connecting.
    auto box = startBox([](tvbox::BoxConfig& config) { config.packageManager.failure = "INSTALL_PARSE_FAILED_NOT_APK"; });
    auto notApk = writeApk("broken.apk", {{"AndroidManifest.xml", "manifest"}, {"classes.dex", "x"}});
    auto failed = run({"-s", box->address(), "install", notApk.string()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    // rfind with position 0 tests for a beginning: it finds the text at index 0 or not at all. The
    // tests below use the same idiom.
    EXPECT_EQ(failed.err.rfind("安装失败：Failure [INSTALL_PARSE_FAILED_NOT_APK", 0), 0u) << failed.err;
    // KESTRO_EXIT may appear in what the device prints, but it is no part of the reason and must
    // not reach the user.
    EXPECT_EQ(failed.err.find("KESTRO_EXIT"), std::string::npos) << failed.err;
}

TEST_F(CliTest, RebootAsksTheBoxToRestart) {
    auto box = startBox();
    auto rebooted = run({"-s", box->address(), "reboot"});
    EXPECT_EQ(rebooted.status, 0) << rebooted.err;
    EXPECT_EQ(rebooted.out, "盒子正在重启\n");
    // The printed line shows just what the client believes; the box's own record shows that one
    // request arrived.
    EXPECT_EQ(box->events("reboot").size(), 1u);
}

TEST_F(CliTest, FailuresExit1AndMistakesInTheCommandLineExit2WithTheirDescription) {
    auto box = startBox();
    auto closed = testing::LoopbackNetwork::pick();  // a port nobody listens on
    // The command line is correct and the device cannot be reached, so this counts as a failure
    // with status 1. Errors go to the error stream and standard output stays empty.
    auto refused = run({"-s", closed.host(2) + ":" + std::to_string(closed.port), "key", "home"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.rfind("连接失败：", 0), 0u) << refused.err;
    EXPECT_EQ(refused.out, "");

    // Mistakes found before any connection is made.
    struct Case {
        std::vector<std::string> args;
        std::string errStart;
        // 2 stands for a command line that makes no sense as written, such as an unknown key or
        // two options that exclude each other. 1 is for a valid command that cannot be carried
        // out, such as a file that cannot be read or a device that was not saved. "key home"
        // without -s gives 2 because nothing is saved in this test.
        int status;
    } cases[] = {
        {{"key", "home"}, "没有指定设备", 2},
        {{"-s", box->address(), "key", "home", "jump"}, "不认识的按键：jump", 2},
        {{"-s", box->address(), "push", (scratch / "missing.bin").string(), "/sdcard/"}, "读取文件失败：missing.bin", 1},
        {{"-s", box->address(), "install", scratch.string()}, "读取文件失败：", 1},
        {{"-s", box->address(), "shell"}, "缺少要在设备上执行的命令", 2},
        {{"-s", box->address(), "text", ""}, "没有要发送的文字", 2},
        {{"frob"}, "不认识的命令：frob", 2},
        {{"key"}, "缺少按键", 2},
        {{"scan", "--prefix", "192.168"}, "--prefix 要写成网段的前三段", 2},
        {{"scan", "--prefix", "127.0.0", "--interface", "lo"}, "--prefix 和 --interface 只能用一个", 2},
        {{"remove", "127.0.0.3"}, "没有保存这个设备：127.0.0.3", 1},
        {{"connect", "127.0.0.3", "-s", "127.0.0.4"}, "connect 的地址 127.0.0.3 和 -s 指定的 127.0.0.4 不一样", 2},
    };
    for (const auto& c : cases) {
        auto result = run(c.args);
        EXPECT_EQ(result.status, c.status) << c.args[0];
        EXPECT_EQ(result.err.rfind(c.errStart, 0), 0u) << result.err;
        EXPECT_EQ(result.out, "") << c.args[0];
    }
    // Several cases name this running box, so a check made too late would leave a connection event
    // here.
    EXPECT_EQ(box->events("connection").size(), 0u) << "no case may have connected";
}

TEST_F(CliTest, AKeyTheBoxDoesNotAllowEndsInTheAuthorisationTimeout) {
    platform::Durations shortened;
    // The box refuses the key for good, so the command waits this limit out; a small value keeps
    // the test short.
    shortened.handshakeScreen = 0.5;
    platform::setDurationsForTesting(shortened);
    auto box = startBox([](tvbox::BoxConfig& config) { config.auth = tvbox::AuthPolicy::deny; });
    auto denied = run({"connect", box->address()});
    EXPECT_EQ(denied.status, 1);
    EXPECT_EQ(denied.err, "等待授权超时：请在电视上允许 USB 调试授权，然后重试\n");
    // Empty output means no saved device, since a saved one would give a line.
    EXPECT_EQ(run({"devices", "--json"}).out, "") << "a failed connection is not remembered";
}

TEST_F(CliTest, SavedDevicesCanBeAddedRenamedRemovedAndCleared) {
    auto listed = [this] { return testing::jsonLinesOf(run({"devices", "--json"}).out); };
    auto device = [](const std::string& host, const std::string& name) {
        // Starts from the program's own empty line, so that the fields not set here, such as the
        // time of the last connection, hold whatever an unused field holds.
        auto line = cli::jsonLine("device");
        line["box"] = host;
        line["name"] = name;
        line["default"] = false;
        // Parsing the text again gives the plain json type that jsonLinesOf() returns, so the
        // order of the keys plays no part in the comparison.
        return json::parse(line.dump());
    };
    // Spaces around the address are removed, and without --name the address serves as the name,
    // which is why it is printed twice.
    EXPECT_EQ(run({"add", "  127.0.0.5 "}).out, "已保存 127.0.0.5（127.0.0.5）\n");
    EXPECT_EQ(run({"add", "127.0.0.6", "--name", "卧室"}).status, 0);
    EXPECT_EQ(run({"add", "127.0.0.5", "--name", "客厅"}).status, 0);  // renamed in place
    EXPECT_EQ(listed(), json::array({device("127.0.0.5", "客厅"), device("127.0.0.6", "卧室")}));

    auto human = run({"devices"});
    EXPECT_NE(human.out.find("127.0.0.5  客厅  从未连接"), std::string::npos) << human.out;

    EXPECT_EQ(run({"remove", "127.0.0.5"}).out, "已删除 127.0.0.5\n");
    EXPECT_EQ(listed(), json::array({device("127.0.0.6", "卧室")}));
    // The first removal succeeded, so a second one finds nothing and reports failure.
    EXPECT_EQ(run({"remove", "127.0.0.5"}).status, 1);

    EXPECT_EQ(run({"add", "127.0.0.7"}).status, 0);
    EXPECT_EQ(run({"clear"}).out, "已清空 2 个保存的设备\n");
    EXPECT_EQ(listed(), json::array());
    EXPECT_EQ(run({"devices"}).out, "");
}

TEST_F(CliTest, ScanListsTheBoxesOfTheGivenNetwork) {
    platform::Durations shortened;
    shortened.handshakeScan = 2;
    platform::setDurationsForTesting(shortened);
    auto net = testing::LoopbackNetwork::pick();
    // Two boxes share the port and differ in the address, as a scan of one network expects. This
    // one asks for no authentication, so it gives its model right away.
    startBox([&](tvbox::BoxConfig& config) {
        config.address = net.host(2);
        config.port = net.port;
        config.model = "卧室盒子";
        config.auth = tvbox::AuthPolicy::off;
    });
    // Asks for authentication, which a scan does not give to a box nobody saved.
    auto asking = startBox([&](tvbox::BoxConfig& config) {
        config.address = net.host(10);
        config.port = net.port;
    });
    const std::string port = std::to_string(net.port);

    auto scanned = run({"scan", "--prefix", net.prefix, "--port", port, "--json"});
    EXPECT_EQ(scanned.status, 0) << scanned.err;
    auto found = [](const std::string& box, const std::string& model, bool needsAuthorization) {
        auto line = cli::jsonLine("found");
        line["box"] = box;
        line["model"] = model;
        line["needs_authorization"] = needsAuthorization;
        line["mdns_names"] = json::array();
        return json::parse(line.dump());
    };
    // Arrays compare by position, so host 2 is expected first. Host 10 withheld its model, "客厅电视",
    // and is therefore listed under the general name "Android TV" and marked as needing
    // authorization.
    EXPECT_EQ(testing::jsonLinesOf(scanned.out), json::array({found(net.hostAndPort(2), "卧室盒子", false),
                                                              found(net.hostAndPort(10), "Android TV", true)}));
    EXPECT_TRUE(asking->events("auth").empty()) << "the scan answered the box's token";

    // Lines come as boxes are identified, in any order; every one is padded to the widest address.
    auto human = run({"scan", "--prefix", net.prefix, "--port", port});
    // The widest address ends in .254, two characters more than one ending in .2, so host 2 gets
    // two extra spaces. Host 10 is one character longer and gets one, hence substr(1).
    const std::string pad(std::string(net.prefix + ".254").size() - net.host(2).size(), ' ');
    EXPECT_NE(human.out.find(net.hostAndPort(2) + pad + "  卧室盒子\n"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find(net.hostAndPort(10) + pad.substr(1) + "  Android TV  （连接时要在电视上点“允许”）\n"),
              std::string::npos)
        << human.out;

    // Once the user connected (the box now trusts our key, and the box is saved), the scan signs for
    // it and so learns its model.
    ASSERT_EQ(run({"connect", net.hostAndPort(10)}).status, 0);
    auto saved = run({"scan", "--prefix", net.prefix, "--port", port, "--json"});
    EXPECT_EQ(testing::jsonLinesOf(saved.out)[1], found(net.hostAndPort(10), "客厅电视", false));
    // Makes the box unsaved again. The last scan has to print the same as the first one, and it
    // would show the real model if the device were still saved.
    EXPECT_EQ(run({"remove", net.hostAndPort(10)}).status, 0);

    // Without --prefix, the network comes from the settings.
    platform::Settings::standard().setString(discovery::DeviceScanner::kPrefixSettingKey, net.prefix);
    auto fromSettings = run({"scan", "--port", port, "--json"});
    EXPECT_EQ(fromSettings.status, 0) << fromSettings.err;
    // Comparing with the first output shows that the prefix from the settings led to the same
    // network and the same two boxes.
    EXPECT_EQ(fromSettings.out, scanned.out);
}

TEST_F(CliTest, RemoteSendsEachKeyUntilQ) {
    auto box = startBox();
    // Arrows in both escape forms, an unknown sequence (Delete) and a stray letter ignored, CR LF
    // as one Enter, and nothing after q.
    const std::string typed = "\x1b[A\x1b[B\x1bOC\x1b[D\r\n\x7fhmp+-0\x1b[3~xqh";
    auto result = run({"-s", box->address(), "remote"}, typed);
    EXPECT_EQ(result.status, 0) << result.err;
    // In order: up, down, right, left (19, 20, 22, 21), CR LF as a single 23, 0x7f as 4, then h,
    // m, p, +, - and 0 as 3, 82, 26, 24, 25 and 164. ESC [3~ and x leave no code, and the h after
    // q would have added a second 3.
    EXPECT_EQ(eventValues<int>(*box, "key", "code"), (std::vector<int>{19, 20, 22, 21, 23, 4, 3, 82, 26, 24, 25, 164}));
    EXPECT_NE(result.out.find("已发送：静音"), std::string::npos) << result.out;
}

TEST_F(CliTest, RemoteEndsWithTheInput) {
    auto box = startBox();
    auto result = run({"-s", box->address(), "remote"}, "hh");
    EXPECT_EQ(result.status, 0) << result.err;
    // Two presses of one key stay two, and reaching the end of the input without a q still counts
    // as success.
    EXPECT_EQ(eventValues<int>(*box, "key", "code"), (std::vector<int>{3, 3}));
}

TEST_F(CliTest, FingerprintShowsTheKeyTheBoxesSee) {
    auto box = startBox();
    // The box learns the client's public key during this connect; without it, isTrusted() below
    // would have nothing to find.
    ASSERT_EQ(run({"connect", box->address()}).status, 0);
    auto shown = run({"fingerprint"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    std::smatch match;
    // Group 1 is the short fingerprint of 8 lowercase digits, group 2 has 15 pairs with a colon
    // plus a last one, 16 bytes in all, and group 3 is the public key with its label.
    ASSERT_TRUE(std::regex_match(shown.out, match,
                                 std::regex("钥匙指纹：([0-9a-f]{8})\n电视上显示的指纹：((?:[0-9A-F]{2}:){15}[0-9A-F]{2})\n"
                                            "公钥：(\\S+ kestro@ios)\n")))
        << shown.out;
    EXPECT_TRUE(box->isTrusted(match[3].str())) << "the printed key is the one the box was given";
    EXPECT_EQ(match[1].str(), keys::ADBKeyManager::shared().keyFingerprint());
    EXPECT_EQ(match[2].str(), keys::ADBKeyManager::shared().tvKeyFingerprint());
}

TEST_F(CliTest, HelpAndVersion) {
    auto help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* verb : {"connect", "fingerprint", "shell", "key", "text", "push", "install", "reboot", "scan",
                             "devices", "add", "remove", "clear", "remote"}) {
        // The two spaces before and the one after match an entry in the list of commands, so "key"
        // is not found by chance inside another word.
        EXPECT_NE(help.out.find(std::string("  ") + verb + " "), std::string::npos) << verb;
    }
    EXPECT_EQ(run({"--version"}).out.rfind("kestro ", 0), 0u);
    // Without a command the usage goes to the error stream with status 2, while a requested --help
    // goes to standard output with 0.
    auto bare = run({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_NE(bare.err.find("用法：kestro [全局选项] 命令"), std::string::npos);
}

// Each command's help is its own: its synopsis, its options, the global options that apply to it
// and examples of it, in Chinese; `kestro help COMMAND` shows the same.
TEST_F(CliTest, EachCommandHasAHelpOfItsOwn) {
    struct Case {
        std::vector<std::string> words;
        std::string synopsis;
        std::vector<std::string> shown;   // options and examples it lists
        std::vector<std::string> absent;  // global options that mean nothing to it
    } cases[] = {
        {{"shell"}, "用法：kestro [-s HOST] shell [--timeout SECONDS] [--] [COMMAND …]",
         {"--timeout SECONDS", "-s, --serial HOST", "--json", "echo hi | kestro shell cat"}, {}},
        {{"install"}, "用法：kestro [-s HOST …] install [--downgrade] [--replace] FILE …",
         {"参数：\n  FILE …", "--downgrade", "--replace", "-s, --serial HOST", "--all", "--jobs N", "--json",
          "kestro install app.apk"},
         {}},
        {{"remote"}, "用法：kestro [-s HOST] remote", {"-s, --serial HOST"}, {"--json", "--all"}},
        {{"devices"}, "用法：kestro devices [--json]", {"--json", "kestro devices --json"}, {"--serial", "--all"}},
        {{"helper", "install"}, "用法：kestro [-s HOST] helper install [--helper-dir DIR]", {"--helper-dir DIR"},
         {"--json"}},
        {{"helper"}, "用法：kestro [-s HOST] helper status", {"命令：\n  status", "  install", "  remove"}, {}},
        {{"fingerprint"}, "用法：kestro fingerprint", {}, {"--serial", "--json"}},
    };
    for (const auto& c : cases) {
        auto words = c.words;
        words.push_back("--help");
        auto help = run(words);
        EXPECT_EQ(help.status, 0) << words[0];
        EXPECT_NE(help.out.find(c.synopsis), std::string::npos) << help.out;
        for (const auto& part : c.shown) EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;
        // A global option that means nothing to a command must stay out of its help, so that the
        // user is not led to try it.
        for (const auto& part : c.absent) EXPECT_EQ(help.out.find(part), std::string::npos) << part << "\n" << help.out;
        EXPECT_NE(help.out.find("例子："), std::string::npos) << help.out;
        // Stock English help words; any of them in the output would mean that a part was left
        // untranslated.
        for (const char* english : {"Usage", "Options", "Positionals", "Subcommands", "Print this help", "REQUIRED"}) {
            EXPECT_EQ(help.out.find(english), std::string::npos) << english << "\n" << help.out;
        }
        // Puts the same words after "help": {"helper", "install", "--help"} and {"help", "helper",
        // "install"} must print the same text to the byte.
        std::vector<std::string> asked{"help"};
        asked.insert(asked.end(), c.words.begin(), c.words.end());
        auto viaHelp = run(asked);
        EXPECT_EQ(viaHelp.status, 0);
        EXPECT_EQ(viaHelp.out, help.out) << "kestro help " << c.words[0];
    }
    EXPECT_EQ(run({"help"}).out, run({"--help"}).out);
}

// The executable itself: standard streams, exit status and the folders named by the environment.
TEST_F(CliTest, ExecutableUsesTheStandardStreamsAndExitStatus) {
    auto box = startBox();
    auto runExecutable = [&](const std::string& args) {
        // The settings override made in SetUp() does not reach another process, so the folders are
        // passed as environment variables of this one command. It gets its own settings but the
        // shared key. The arguments are left unquoted for the shell to split, so a caller has to
        // quote a path itself.
        std::string command = "KESTRO_CONFIG_DIR='" + (scratch / "exe-config").string() + "' KESTRO_DATA_DIR='" +
                              (CliEnvironment::root / "data").string() + "' '" KESTRO_EXECUTABLE "' " + args + " >'" +
                              (scratch / "out").string() + "' 2>'" + (scratch / "err").string() + "' </dev/null";
        int status = std::system(command.c_str());
        auto read = [](const std::filesystem::path& file) {
            std::ifstream in(file, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        testing::CliResult result;
        // system() returns a wait status and not the exit code, which has to be unpacked; -1 marks
        // anything but a normal exit.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = read(scratch / "out");
        result.err = read(scratch / "err");
        return result;
    };
    auto connected = runExecutable("connect " + box->address());
    EXPECT_EQ(connected.status, 0) << connected.err;
    EXPECT_EQ(connected.out, "已连接到 客厅电视\n");
    // Has no -s: a separate process finds the box through the settings that the connect above
    // wrote to disk.
    auto pressed = runExecutable("key back");
    EXPECT_EQ(pressed.status, 0) << pressed.err;
    EXPECT_EQ(eventValues<int>(*box, "key", "code"), std::vector<int>{4});
    // Nothing is expected to listen on port 1, so the connection is refused.
    auto refused = runExecutable("-s 127.0.0.1:1 reboot");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.rfind("连接失败：", 0), 0u) << refused.err;
    EXPECT_TRUE(std::filesystem::exists(scratch / "exe-config" / "defaults.json")) << "settings went elsewhere";

    // Two boxes on a file: text, as on a terminal, and the same with --json as JSON lines.
    auto other = startBox([](tvbox::BoxConfig& config) { config.model = "卧室电视"; });
    auto apk = writeFile("app.apk", testing::apkWithManifest("com.example.two", 1));
    auto text = runExecutable("-s " + box->address() + " -s " + other->address() + " install '" + apk.string() + "'");
    EXPECT_EQ(text.status, 0) << text.err;
    // With more than one box, a result line begins with the box's name and address, so that the
    // two can be told apart.
    EXPECT_NE(text.out.find("卧室电视（" + other->address() + "）：app.apk：安装成功：Success\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("全部完成：2 台设备都成功了\n"), std::string::npos) << text.out;
    // Standard output is a file here, and that alone must not switch the output to JSON.
    EXPECT_EQ(text.out.find('{'), std::string::npos) << text.out;
    auto lines = runExecutable("--json -s " + box->address() + " -s " + other->address() + " install '" + apk.string() + "'");
    EXPECT_EQ(lines.status, 0) << lines.err;
    // One line for each of the two boxes and one summary; jsonLinesOf() also checks the form of
    // each line.
    EXPECT_EQ(testing::jsonLinesOf(lines.out).size(), 3u) << lines.out;

    // An unknown option counts as a mistake in the command line, as it would within the process.
    EXPECT_EQ(runExecutable("--bogus").status, 2);
}

}  // namespace
}  // namespace kestro::cli
