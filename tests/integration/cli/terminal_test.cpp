// The kestro executable as a person uses it: the live table in a real terminal (tmux, read back
// from its pane) and Ctrl-C (SIGINT) in the middle of a command on several boxes.

#include "cli_fixture.h"
#include "tvbox/device_state.h"

#include "../../reliability/child_process.h"
#include "../../support/apk_builder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace kestro::cli {
namespace {
using nlohmann::json;
using testing::CliEnvironment;
using testing::CliTest;
using namespace std::chrono_literals;

std::string shellQuoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string commandOutput(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// A tmux server of the test's own (its own socket), with one window of a fixed size.
class Tmux {
public:
    explicit Tmux(const std::string& name = "") : socket_("kestro-cli-test-" + std::to_string(::getpid()) + name) {}
    ~Tmux() {
        // The server may have ended already, with its last window.
        [[maybe_unused]] const int status = std::system(("tmux -L " + socket_ + " kill-server >/dev/null 2>&1").c_str());
    }

    bool start(const std::string& command, int columns, int rows) {
        return std::system(("tmux -L " + socket_ + " -f /dev/null new-session -d -x " + std::to_string(columns) +
                            " -y " + std::to_string(rows) + " " + shellQuoted(command))
                               .c_str()) == 0;
    }
    std::string pane() const { return commandOutput("tmux -L " + socket_ + " capture-pane -p -t 0 2>/dev/null"); }
    // Types into the window: tmux's key names ("Enter", "C-c") or quoted text.
    void keys(const std::string& keys) const {
        [[maybe_unused]] const int status = std::system(("tmux -L " + socket_ + " send-keys -t 0 " + keys).c_str());
    }
    void resize(int columns, int rows) const {
        [[maybe_unused]] const int status = std::system(("tmux -L " + socket_ + " resize-window -t 0 -x " +
                                                         std::to_string(columns) + " -y " + std::to_string(rows))
                                                            .c_str());
    }
    // The pane with everything that scrolled off its top.
    std::string history() const { return commandOutput("tmux -L " + socket_ + " capture-pane -p -S - -t 0 2>/dev/null"); }
    // Reads the pane until it shows `text`; the last reading either way.
    std::string waitFor(const std::string& text, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string shown = pane();
        while (shown.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            shown = pane();
        }
        return shown;
    }

private:
    std::string socket_;
};

class TerminalTest : public CliTest {
protected:
    std::vector<std::string> environmentFor() const {
        return {"KESTRO_CONFIG_DIR=" + (scratch / "exe-config").string(),
                "KESTRO_DATA_DIR=" + (CliEnvironment::root / "data").string()};
    }
};

TEST_F(TerminalTest, TheLiveTableRedrawsOneLinePerBoxInPlace) {
    std::vector<std::string> hosts;
    for (int i = 0; i < 3; ++i) {
        auto box = startBox([i](tvbox::BoxConfig& config) {
            config.model = "电视" + std::to_string(i);
            config.packageManager.installSeconds = 1.5;  // long enough to be seen installing
        });
        hosts.push_back(box->address());
    }
    hosts.push_back(testing::LoopbackNetwork::pick().hostAndPort(2));
    auto apk = writeFile("app.apk", testing::apkWithManifest("com.example.table", 1));

    std::string command = "env";
    for (const auto& variable : environmentFor()) command += " " + shellQuoted(variable);
    command += " ";
    command += shellQuoted(KESTRO_EXECUTABLE);
    for (const auto& host : hosts) command += " -s " + host;
    command += " install " + shellQuoted(apk.string()) + "; echo EXIT=$?; sleep 60";
    Tmux tmux;
    ASSERT_TRUE(tmux.start(command, 110, 30)) << "tmux must be installed (scripts/install-deps.sh)";

    // While the package manager works, every box has its line, and only one.
    std::string during = tmux.waitFor("正在安装 app.apk", 20s);
    ASSERT_NE(during.find("正在安装 app.apk"), std::string::npos) << during;
    for (const auto& host : hosts) EXPECT_EQ(countOf(during, host), 1u) << host << "\n" << during;
    EXPECT_NE(during.find("[################] 100%  正在安装 app.apk"), std::string::npos) << during;
    EXPECT_EQ(countOf(during, "共 4 台"), 1u) << during;

    const std::string after = tmux.waitFor("EXIT=", 30s);
    ASSERT_NE(after.find("EXIT=1"), std::string::npos) << after;
    const std::string table = after.substr(0, after.find("共 4 台"));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(countOf(table, hosts[i]), 1u) << after;
        const std::string line = table.substr(table.rfind('\n', table.find(hosts[i])) + 1);
        EXPECT_EQ(line.rfind("电视" + std::to_string(i), 0), 0u) << line;
        EXPECT_NE(line.substr(0, line.find('\n')).find("安装成功：Success"), std::string::npos) << line;
    }
    EXPECT_EQ(countOf(table, hosts[3]), 1u) << after;
    EXPECT_NE(table.find(hosts[3] + "                           连接失败："), std::string::npos) << after;
    EXPECT_NE(after.find("共 4 台：3 台成功，1 台没有完成，0 台进行中"), std::string::npos) << after;
    EXPECT_NE(after.find("3 台成功，1 台没有完成：\n  " + hosts[3] + "：连接失败："), std::string::npos) << after;
    EXPECT_EQ(after.find("正在安装"), std::string::npos) << "the last frame replaced the one before it:\n" << after;
}

// A table taller than the terminal: boxes that are done are printed once and scroll away, the
// boxes at work stay below them, and no frame is left behind in the terminal's history.
TEST_F(TerminalTest, ATableTallerThanTheTerminalLeavesEachBoxOnceInTheHistory) {
    std::vector<std::string> hosts;
    for (int i = 0; i < 8; ++i) {
        auto box = startBox([i](tvbox::BoxConfig& config) {
            config.model = "电视" + std::to_string(i);
            config.packageManager.installSeconds = 0.3;
        });
        hosts.push_back(box->address());
    }
    auto apk = writeFile("app.apk", testing::apkWithManifest("com.example.tall", 1));
    std::string command = "clear; env";
    for (const auto& variable : environmentFor()) command += " " + shellQuoted(variable);
    command += " " + shellQuoted(KESTRO_EXECUTABLE) + " --jobs 2";
    for (const auto& host : hosts) command += " -s " + host;
    command += " install " + shellQuoted(apk.string()) + "; echo EXIT=$?; sleep 60";
    Tmux tmux;
    ASSERT_TRUE(tmux.start(command, 100, 8));
    ASSERT_NE(tmux.waitFor("EXIT=", 30s).find("EXIT=0"), std::string::npos) << tmux.history();
    const std::string history = tmux.history();
    for (const auto& host : hosts) EXPECT_EQ(countOf(history, host), 1u) << host << "\n" << history;
    EXPECT_EQ(countOf(history, "共 8 台"), 1u) << history;
    EXPECT_EQ(countOf(history, "安装成功：Success"), 8u) << history;
    EXPECT_NE(history.find("全部完成：8 台设备都成功了"), std::string::npos) << history;
}

// The first Ctrl-C: no new step starts, the step under way finishes (its clean-up reaches the
// box), and the summary names the boxes that did not get their turn.
TEST_F(TerminalTest, CtrlCLetsTheStepUnderWayFinishAndStartsNothingNew) {
    std::vector<std::shared_ptr<tvbox::Box>> boxes;
    for (int i = 0; i < 3; ++i) {
        // Old boxes, whose install has a clean-up that must not be cut short.
        boxes.push_back(startBox([](tvbox::BoxConfig& config) {
            config.packageManager.installSeconds = 1.5;
            config.features = {.cmd = false, .abbExec = false};
        }));
    }
    auto apk = writeFile("app.apk", testing::apkWithManifest("com.example.stop", 1));
    std::vector<std::string> argv{KESTRO_EXECUTABLE, "--json", "--jobs", "1"};
    for (const auto& box : boxes) argv.insert(argv.end(), {"-s", box->address()});
    argv.insert(argv.end(), {"install", apk.string()});
    testing::ChildProcess kestro(argv, scratch, "kestro", environmentFor());

    // The box that got the one transfer slot is running its package manager.
    std::shared_ptr<tvbox::Box> first;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!first && std::chrono::steady_clock::now() < deadline) {
        for (const auto& box : boxes) {
            for (const auto& event : box->events("shell")) {
                if (event["command"].get<std::string>().find("pm install") != std::string::npos) first = box;
            }
        }
        if (!first) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(first) << "no box started installing";
    kestro.signal(SIGINT);
    ASSERT_EQ(kestro.wait(20s), std::optional<int>(130)) << kestro.err();

    EXPECT_EQ(first->events("install").size(), 1u);
    bool cleanedUp = false;
    for (const auto& event : first->events("shell")) {
        cleanedUp = cleanedUp || event["command"].get<std::string>().starts_with("rm -f /data/local/tmp/kestro_install_");
    }
    EXPECT_TRUE(cleanedUp) << "the clean-up must reach the box that was installing";
    std::map<std::string, json> lines;
    for (const auto& object : testing::jsonLinesOf(kestro.out())) {
        if (object["type"] == "step") lines[object["box"]] = object;
    }
    for (const auto& box : boxes) {
        if (box == first) {
            EXPECT_EQ(lines[box->address()]["ok"], true) << lines[box->address()];
            continue;
        }
        EXPECT_TRUE(box->events("push_start").empty()) << box->address();
        EXPECT_EQ(lines[box->address()]["stopped"], true) << lines[box->address()];
        EXPECT_EQ(lines[box->address()]["code"], "interrupted") << lines[box->address()];
        EXPECT_NE(kestro.err().find("（" + box->address() + "）：已停止"), std::string::npos) << kestro.err();
    }
    EXPECT_NE(kestro.err().find("正在停止："), std::string::npos) << kestro.err();
    EXPECT_NE(kestro.err().find("已中断（Ctrl-C）：1 台成功，2 台没有完成："), std::string::npos) << kestro.err();
}

// A second Ctrl-C does not wait for the step: the box's connection is closed and the step ends
// as interrupted.
TEST_F(TerminalTest, ASecondCtrlCCutsTheStepShort) {
    auto box = startBox([](tvbox::BoxConfig& config) { config.packageManager.installSeconds = 60; });
    auto apk = writeFile("app.apk", testing::apkWithManifest("com.example.slow", 1));
    testing::ChildProcess kestro({KESTRO_EXECUTABLE, "--json", "-s", box->address(), "install", apk.string()}, scratch,
                                 "kestro", environmentFor());
    ASSERT_TRUE(box->waitForEvent("install_stream", 20s)) << "the package began to stream into the package manager";
    kestro.signal(SIGINT);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (kestro.err().find("正在停止：") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(kestro.err().find("正在停止："), std::string::npos) << kestro.err();
    kestro.signal(SIGINT);
    ASSERT_EQ(kestro.wait(15s), std::optional<int>(130)) << kestro.err();
    auto line = json::parse(kestro.out().substr(0, kestro.out().find('\n')));
    EXPECT_EQ(line["ok"], false);
    EXPECT_EQ(line["stopped"], true);
    EXPECT_EQ(line["message"].get<std::string>().rfind("已中断：", 0), 0u) << line;
}

// Two commands install two packages on one box at the same time, on a box that streams packages
// and on one that takes them by push: each command reports its own package, and the box has both.
TEST_F(TerminalTest, TwoCommandsInstallingOnOneBoxAtOnceEachGetTheirOwnVerdict) {
    for (const bool oldBox : {false, true}) {
        SCOPED_TRACE(oldBox ? "a box without cmd" : "a box with cmd");
        auto box = startBox([&](tvbox::BoxConfig& config) {
            config.packageManager.installSeconds = 0.5;
            if (oldBox) config.features = {.cmd = false, .abbExec = false};
        });
        auto one = writeFile("one.apk", testing::apkWithManifest("com.example.one", 11));
        auto two = writeFile("two.apk", testing::apkWithManifest("com.example.two", 22));
        testing::ChildProcess first({KESTRO_EXECUTABLE, "--json", "-s", box->address(), "install", one.string()},
                                    scratch, oldBox ? "first-old" : "first", environmentFor());
        testing::ChildProcess second({KESTRO_EXECUTABLE, "--json", "-s", box->address(), "install", two.string()},
                                     scratch, oldBox ? "second-old" : "second", environmentFor());
        ASSERT_EQ(first.wait(30s), std::optional<int>(0)) << first.err();
        ASSERT_EQ(second.wait(30s), std::optional<int>(0)) << second.err();
        for (const auto* command : {&first, &second}) {
            const auto line = json::parse(command->out().substr(0, command->out().find('\n')));
            EXPECT_EQ(line["ok"], true) << line;
            EXPECT_EQ(line["message"].get<std::string>().find("KESTRO_EXIT"), std::string::npos) << line;
        }
        std::map<std::string, std::string> verdicts;
        for (const auto& event : box->events("install")) verdicts[event["package"]] = event["verdict"];
        EXPECT_EQ(verdicts, (std::map<std::string, std::string>{{"com.example.one", "Success"},
                                                                {"com.example.two", "Success"}}));
        EXPECT_EQ(box->device().package("com.example.one")->versionCode, 11);
        EXPECT_EQ(box->device().package("com.example.two")->versionCode, 22);
        // Nothing of either install is left in /data/local/tmp.
        EXPECT_TRUE(std::filesystem::is_empty(*box->hostPath("/data/local/tmp")));
    }
}

// Ctrl-C during `kestro shell COMMAND` stops the box's command and exits with 130.
TEST_F(TerminalTest, CtrlCStopsAShellCommandWithStatus130) {
    auto box = startBox();
    testing::ChildProcess kestro({KESTRO_EXECUTABLE, "-s", box->address(), "shell", "echo started; sleep 30"}, scratch,
                                 "kestro", environmentFor());
    ASSERT_TRUE(box->waitForEvent("shell", 20s)) << kestro.err();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (kestro.out().find("started") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(kestro.out(), "started\n");
    kestro.signal(SIGINT);
    EXPECT_EQ(kestro.wait(10s), std::optional<int>(130)) << kestro.err();
    EXPECT_TRUE(box->waitForEvent("shell_exit", 5s)) << "the box's sleep outlived the command";
}

// `kestro shell` without a command in a terminal is an interactive shell on the box: what is typed
// runs there, the box's terminal follows the window's size, Ctrl-C stops the box's command (not
// kestro), and the session's last status becomes kestro's.
TEST_F(TerminalTest, ShellWithoutACommandIsAnInteractiveShellOnTheBox) {
    auto box = startBox();
    std::string command = "env";
    for (const auto& variable : environmentFor()) command += " " + shellQuoted(variable);
    command += " TERM=xterm " + shellQuoted(KESTRO_EXECUTABLE) + " -s " + box->address() + " shell; echo EXIT=$?; sleep 60";
    Tmux tmux;
    ASSERT_TRUE(tmux.start(command, 80, 24)) << "tmux must be installed (scripts/install-deps.sh)";
    const std::string prompt = "kestro_box:/ $";  // the pane drops the space at the end of a line
    ASSERT_NE(tmux.waitFor(prompt, 20s).find(prompt), std::string::npos) << tmux.pane();
    auto sized = [](int rows, int columns) {
        return [rows, columns](const json& event) { return event["rows"] == rows && event["cols"] == columns; };
    };
    EXPECT_TRUE(box->waitForEvent("window_size", 5s, sized(24, 80))) << "the first size never reached the box";
    auto opened = box->waitForEvent("shell", 1s);
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["protocol"], "v2");
    EXPECT_EQ((*opened)["pty"], true);

    tmux.keys("'echo hello there' Enter");
    std::string shown = tmux.waitFor("hello there\n" + prompt, 10s);
    EXPECT_NE(shown.find(prompt + " echo hello there\nhello there\n" + prompt), std::string::npos) << shown;

    tmux.resize(100, 30);
    EXPECT_TRUE(box->waitForEvent("window_size", 5s, sized(30, 100))) << "the new size never reached the box";

    tmux.keys("'sleep 30' Enter");
    tmux.waitFor("sleep 30", 5s);
    tmux.keys("C-c");
    shown = tmux.waitFor("^C\n" + prompt, 10s);
    EXPECT_NE(shown.find("sleep 30\n^C\n" + prompt), std::string::npos) << "Ctrl-C did not stop the box's sleep:\n" << shown;
    tmux.keys("'echo status $?' Enter");
    shown = tmux.waitFor("status 130", 10s);
    EXPECT_NE(shown.find("status 130"), std::string::npos) << shown;

    tmux.keys("'exit 4' Enter");
    shown = tmux.waitFor("EXIT=", 10s);
    EXPECT_NE(shown.find("EXIT=4"), std::string::npos) << shown;
    EXPECT_TRUE(box->waitForEvent("shell_exit", 5s, [](const json& event) { return event["status"] == 4; }));
}

// The completion scripts in the shells that load them: `kestro -s <Tab>` offers the saved boxes
// (an address with a port too), a command's name and a key name complete.
TEST_F(TerminalTest, CompletionOffersSavedBoxesInBashAndZsh) {
    const auto bin = scratch / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(KESTRO_EXECUTABLE, bin / "kestro");
    std::string environment = "env PATH=" + shellQuoted(bin.string() + ":/usr/bin:/bin") + " HOME=" + shellQuoted(scratch.string());
    for (const auto& variable : environmentFor()) environment += " " + shellQuoted(variable);
    for (const char* add : {"add 127.0.0.5 --name 客厅", "add 127.0.0.6:5556"}) {
        ASSERT_EQ(std::system((environment + " kestro " + add + " >/dev/null").c_str()), 0) << add;
    }
    const std::string completion = KESTRO_COMPLETION_DIR;
    struct Case {
        const char* shell;
        std::string start;  // the shell, with the script loaded and a prompt of "READY>"
    } cases[] = {
        {"bash", environment + " PS1=READY\\> bash --norc --noprofile -i"},
        {"zsh", environment + " PS1=READY\\> zsh -f -i"},
    };
    for (const auto& c : cases) {
        Tmux tmux(c.shell);
        ASSERT_TRUE(tmux.start(c.start, 100, 20)) << c.shell;
        ASSERT_NE(tmux.waitFor("READY>", 10s).find("READY>"), std::string::npos) << c.shell << "\n" << tmux.pane();
        if (std::string(c.shell) == "bash") {
            // Candidates are listed at the first Tab that cannot complete, as zsh does.
            tmux.keys(shellQuoted("source " + completion + "/kestro.bash; bind 'set show-all-if-ambiguous on'; clear") +
                      " Enter");
        } else {
            tmux.keys(shellQuoted("fpath=(" + completion + " $fpath); autoload -U compinit; compinit -u; clear") + " Enter");
        }
        tmux.waitFor("READY>", 10s);
        // Two boxes: the shell lists both.
        tmux.keys("'kestro -s ' Tab");
        std::string shown = tmux.waitFor("kestro -s 127.0.0.", 10s);
        tmux.keys("Tab");
        shown = tmux.waitFor("127.0.0.6:5556", 10s);
        EXPECT_NE(shown.find("127.0.0.5"), std::string::npos) << c.shell << "\n" << shown;
        EXPECT_NE(shown.find("127.0.0.6:5556"), std::string::npos) << c.shell << "\n" << shown;
        // One that fits what is typed is completed in the line, port and all.
        tmux.keys("C-c");
        tmux.keys("'clear' Enter");
        tmux.waitFor("READY>", 10s);
        tmux.keys("'kestro -s 127.0.0.6' Tab");
        shown = tmux.waitFor("kestro -s 127.0.0.6:5556", 10s);
        EXPECT_NE(shown.find("kestro -s 127.0.0.6:5556"), std::string::npos) << c.shell << "\n" << shown;
        tmux.keys("'ins' Tab");
        shown = tmux.waitFor("127.0.0.6:5556 install", 10s);
        EXPECT_NE(shown.find("kestro -s 127.0.0.6:5556 install"), std::string::npos) << c.shell << "\n" << shown;
        tmux.keys("C-c");
        tmux.keys("'clear' Enter");
        tmux.waitFor("READY>", 10s);
        tmux.keys("'kestro key ho' Tab");
        shown = tmux.waitFor("kestro key home", 10s);
        EXPECT_NE(shown.find("kestro key home"), std::string::npos) << c.shell << "\n" << shown;
    }
}

}  // namespace
}  // namespace kestro::cli
