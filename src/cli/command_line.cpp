// The kestro command line: its options and commands (CLI11), and which function runs each.

#include "cli/actions.h"
#include "cli/box_commands.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/help_text.h"
#include "cli/helper_files.h"
#include "cli/shell_words.h"
#include "cli/usage_errors.h"
#include "platform/settings.h"

#include <CLI/CLI.hpp>

#include <ostream>
#include <string_view>

#ifndef KESTRO_VERSION
// Used only when the build defines no version. It has to be a string literal, since it is joined
// to "kestro " by placing the two literals side by side.
#define KESTRO_VERSION "0"
#endif

namespace kestro::cli {

// The null test comes first because getenv() returns null for an unset variable.
bool terminalCanMoveCursor(const char* term) {
    return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

// The options are described first, each bound by reference to a local variable; parsing fills
// those variables, and the command that was named then gets them as arguments. The variables must
// therefore outlive app.parse(). No command function runs until the whole line has been accepted.
int runCommandLine(const std::vector<std::string>& args, platform::Runtime& runtime, Console& console) {
    CLI::App app{"kestro：在电脑上操作局域网里的安卓电视盒子（ADB over TCP）", "kestro"};
    app.set_version_flag("-V,--version", "kestro " KESTRO_VERSION, "显示版本");
    // Exactly one command is accepted, so the order of the parsed() tests further down does not
    // matter.
    app.require_subcommand(1);
    app.failure_message(usageFailureMessage);
    // Set before any command is added: each command takes it over with its text.
    app.set_help_flag("-h,--help", "显示这段帮助");
    GlobalOptions global;
    auto* serialOption =
        app.add_option("-s,--serial", global.serials,
                       "要操作的设备：地址 或 地址:端口（默认是上次连接的设备）；写几次 -s 就同时操作几台")
            ->type_name("HOST")
            ->allow_extra_args(false);
    // Giving both is a parse error, so targets() can look at --all first without dropping an -s.
    app.add_flag("--all", global.all, "操作所有保存的设备（kestro devices 列出的）")->excludes(serialOption);
    // Kept as text: CommandContext::jobs() checks it and words the error itself, and only when a
    // command asks for the number.
    app.add_option("--jobs", global.jobs, "同时操作多台设备时，最多几台同时传文件（默认 4）")->type_name("N");
    app.add_flag("--json", global.json, "输出 JSON 行（每台设备的每一步一行，最后一行是总结；格式见 man kestro）");
    auto verb = [](CLI::App* parent, const char* name, const char* description) {
        auto* sub = parent->add_subcommand(name, description);
        sub->fallthrough();  // -s and the other global options also work after the verb
        return sub;
    };
    std::string connectHost;
    auto* connectCmd = verb(&app, "connect", "连接设备并记为默认设备（第一次要在电视上点“允许”）");
    connectCmd->add_option("host", connectHost, "设备地址（默认用 -s 或上次连接的设备）")->type_name("HOST");

    auto* fingerprintCmd = verb(&app, "fingerprint", "显示本机钥匙的指纹和公钥");

    // Also kept as text; runShell() gets it as typed, and an empty string means the default.
    std::string shellTimeout;
    auto* shellCmd = verb(&app, "shell", "在设备上执行命令，退出码就是命令的退出码；不写命令时在终端里打开交互式 shell");
    shellCmd->add_option("--timeout", shellTimeout, "命令最多运行的秒数（默认不限），到时停止命令，退出码 124")->type_name("SECONDS");

    std::vector<std::string> keyNames;
    auto* keyCmd = verb(&app, "key", "按遥控器按键（可以连着写几个）");
    // keyNameList() is called while the options are being built, so it runs for every command
    // line, whatever the command.
    keyCmd->add_option("keys", keyNames, "按键名：" + keyNameList() + "，或数字键码")->required()->type_name("KEY");

    std::vector<std::string> textWords;
    auto* textCmd = verb(&app, "text", "把文字输入到电视上当前的输入框（中文要先装输入助手：kestro helper install）");
    textCmd->add_option("text", textWords, "要输入的文字（有空格请加引号）")->required()->type_name("TEXT");

    std::string pushLocal;
    std::string pushRemote;
    auto* pushCmd = verb(&app, "push", "把本地文件传到设备上");
    pushCmd->add_option("local", pushLocal, "本地文件")->required()->type_name("LOCAL");
    pushCmd->add_option("remote", pushRemote, "设备上的路径（以 / 结尾时用原文件名）")->required()->type_name("REMOTE");

    // Its vector and both flags are filled directly by the parser, and the struct is passed on as
    // it is, with the files in the order typed.
    InstallRequest install;
    auto* installCmd = verb(&app, "install", "安装 APK（可以写几个，按顺序装）");
    installCmd->add_option("files", install.files, "APK 文件")->required()->type_name("FILE");
    installCmd->add_flag("--downgrade", install.downgrade, "允许装比盒子上旧的版本（pm install -d）");
    installCmd->add_flag("--replace", install.replace, "盒子上已有签名不同的同名应用时，先卸载它再装");

    std::string uninstallPackage;
    auto* uninstallCmd = verb(&app, "uninstall", "卸载盒子上的应用");
    uninstallCmd->add_option("package", uninstallPackage, "应用的包名，例如 com.example.app")->required()->type_name("PACKAGE");

    auto* rebootCmd = verb(&app, "reboot", "重启设备");

    std::string scanPrefix;
    std::string scanInterface;
    std::string scanPort;
    bool scanJSON = false;
    auto* scanCmd = verb(&app, "scan", "扫描局域网里开着 ADB 的电视盒子（不指定时只扫描无线网络）");
    auto* prefixOption = scanCmd->add_option("--prefix", scanPrefix, "扫描这个网段，例如 192.168.1")->type_name("A.B.C");
    // A prefix and an interface both choose the network to scan, so only one of them may be given.
    scanCmd->add_option("--interface", scanInterface, "扫描这个网络接口所在的网段")->type_name("NAME")->excludes(prefixOption);
    scanCmd->add_option("--port", scanPort, "ADB 端口（默认 5555）")->type_name("PORT");
    scanCmd->add_flag("--json", scanJSON, "以 JSON 输出");

    bool devicesJSON = false;
    auto* devicesCmd = verb(&app, "devices", "列出保存的设备");
    devicesCmd->add_flag("--json", devicesJSON, "以 JSON 输出");

    std::string addHost;
    // Stays without a value when --name is not given, and is passed to runAdd() in that state.
    std::optional<std::string> addName;
    auto* addCmd = verb(&app, "add", "保存一个设备");
    addCmd->add_option("host", addHost, "设备地址")->required()->type_name("HOST");
    addCmd->add_option("--name", addName, "显示的名字（默认就是地址）");

    std::string removeHost;
    auto* removeCmd = verb(&app, "remove", "删除保存的设备");
    removeCmd->add_option("host", removeHost, "设备地址")->required()->type_name("HOST");

    auto* clearCmd = verb(&app, "clear", "清空所有保存的设备");
    auto* remoteCmd = verb(&app, "remote",
                           "在终端里当遥控器用（方向键、Enter、Backspace、h、m、p、+、-、0，q 退出；"
                           "Shift+方向键、大写 H/M/P 或先按 l 是长按）");

    auto* helperCmd = verb(&app, "helper", "电视上的输入助手（输入中文等非英文字符要用它）");
    // "kestro helper" alone is a mistake on the command line, so only the three commands below it
    // need a branch further down, and helperCmd itself is not tested.
    helperCmd->require_subcommand(1);
    auto* helperStatusCmd = verb(helperCmd, "status", "输入助手装了没有，电视现在用哪个输入法");
    std::string helperDir;
    auto* helperInstallCmd = verb(helperCmd, "install", "把输入助手装到电视上（按电视的 Android 版本选安装包）");
    helperInstallCmd->add_option("--helper-dir", helperDir,
                                 std::string("输入助手安装包所在的文件夹（默认看环境变量 ") + kHelperDirVariable + "）")
        ->type_name("DIR");
    auto* helperRemoveCmd = verb(helperCmd, "remove", "从电视上卸载输入助手");

    std::vector<std::string> helpWords;
    auto* helpCmd = verb(&app, "help", "显示帮助：kestro help 命令 显示那个命令的用法");
    helpCmd->add_option("command", helpWords, "要看用法的命令，例如 install 或 helper install")->type_name("COMMAND");

    // Handled before parsing, so that a bare "kestro" shows the whole help and not just a message
    // about a missing command. It still counts as a usage error, hence standard error.
    if (args.empty()) {
        console.err << helpText(&app);
        return kUsageErrorStatus;
    }
    // Only ownArgs goes through the parser. The words of the shell command travel separately to
    // runShell(), so the parser does not take their options for its own.
    auto [ownArgs, shellWords] = splitShellCommand(args);
    // The first entry fills the place of the program name. The others point into the strings of
    // ownArgs, which must stay unchanged until parse() returns.
    std::vector<const char*> argv{"kestro"};
    for (const auto& arg : ownArgs) argv.push_back(arg.c_str());
    try {
        // The help exception is also a ParseError in CLI11, so its handler has to stand before the
        // general one, or a command's --help would go through app.exit() and miss helpText().
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        // A command's own --help arrives here too: the help of the command it follows.
        console.out << helpText(reachedCommand(&app));
        return 0;
    } catch (const CLI::ParseError& error) {
        // The version goes to standard output with status 0; a mistake gets the failure-message
        // hook's text on standard error.
        return app.exit(error, console.out, console.err) == 0 ? 0 : kUsageErrorStatus;
    }
    // Answered before the context is built, so help needs neither a box nor the settings.
    if (helpCmd->parsed()) {
        // Each word goes one level down: "help helper install" moves from the app to helper, then
        // to its install. Without words the app's own help is shown.
        const CLI::App* shown = &app;
        for (const auto& word : helpWords) {
            const CLI::App* sub = nullptr;
            // The empty filter asks for all subcommands; a call without an argument would return
            // only those that were parsed.
            for (const auto* candidate : shown->get_subcommands({})) {
                if (candidate->get_name() == word) sub = candidate;
            }
            if (!sub) {
                console.err << "没有这个命令：" << word << "\n运行 “kestro help” 查看所有命令\n";
                return kUsageErrorStatus;
            }
            shown = sub;
        }
        console.out << helpText(shown);
        return 0;
    }

    // `global` is moved from here, so anything after this line must read the options through
    // context.options.
    CommandContext context(runtime, console, std::move(global));
    // A damaged settings file that the store puts aside is told on standard error, once.
    struct SettingsNotices {
        // The handler keeps a reference to the console's error stream and is registered for the
        // whole process. The object stands outside the try block, so it also covers the time in
        // which errors are printed.
        explicit SettingsNotices(std::ostream& err) {
            platform::Settings::setNoticeHandler([&err](const std::string& text) { err << "kestro：" << text << "\n"; });
        }
        // Runs on every way out of the function, so no handler is left pointing to a stream that
        // may be gone.
        ~SettingsNotices() { platform::Settings::setNoticeHandler({}); }
    } settingsNotices(console.err);
    // Every command returns its own exit status, which is passed on unchanged; exceptions are
    // turned into a text and a status below.
    try {
        if (connectCmd->parsed()) return runConnect(context, connectHost);
        if (fingerprintCmd->parsed()) return runFingerprint(context);
        if (shellCmd->parsed()) return runShell(context, shellWords, shellTimeout);
        if (keyCmd->parsed()) return runKeys(context, keyNames);
        if (textCmd->parsed()) return runText(context, textWords);
        if (pushCmd->parsed()) return runPush(context, pushLocal, pushRemote);
        if (installCmd->parsed()) return runInstall(context, install);
        if (uninstallCmd->parsed()) return runUninstall(context, uninstallPackage);
        if (rebootCmd->parsed()) return runReboot(context);
        if (scanCmd->parsed()) return runScan(context, scanPrefix, scanInterface, scanPort, scanJSON);
        // --json after the verb sets the command's own flag, and before the verb the global one.
        // Either asks for JSON here.
        if (devicesCmd->parsed()) return runDevices(context, devicesJSON || context.options.json);
        if (addCmd->parsed()) return runAdd(context, addHost, addName);
        if (removeCmd->parsed()) return runRemove(context, removeHost);
        if (clearCmd->parsed()) return runClear(context);
        if (remoteCmd->parsed()) return runRemote(context);
        if (helperStatusCmd->parsed()) return runHelperStatus(context);
        if (helperInstallCmd->parsed()) return runHelperInstall(context, helperDir);
        if (helperRemoveCmd->parsed()) return runHelperRemove(context);
    } catch (const UsageError& error) {
        // A command can find a mistake that the parser could not see, such as a wrong address; it
        // gets the same status as a parse error.
        console.err << error.what() << "\n";
        return kUsageErrorStatus;
    } catch (const CommandError& error) {
        console.err << error.what() << "\n";
        return 1;
    } catch (...) {
        // The core's errors carry their own text; what a box said in them is made harmless.
        console.err << describeFailure(std::current_exception()) << "\n";
        return 1;
    }
    // Reached only if a command was parsed that has no branch above, so a newly added command
    // without one ends as a failure.
    return 1;
}

}  // namespace kestro::cli
