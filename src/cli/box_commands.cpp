#include "cli/box_commands.h"

#include "adb/services/remote_keys.h"
#include "apk/apk_info.h"
#include "apk/package_name.h"
#include "cli/errors.h"
#include "cli/shell_session.h"
#include "platform/durations.h"
#include "platform/text.h"

#include <cstdlib>
#include <filesystem>

namespace kestro::cli {

namespace {

// A command on several boxes without --timeout runs as long as it takes.
constexpr double kUnlimitedShellSeconds = 1e9;

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

int runSteps(const CommandContext& context, std::vector<Action> actions) {
    BoxRun::Plan plan;
    plan.hosts = context.targets();
    plan.actions = std::move(actions);
    plan.jobs = context.jobs();
    plan.handleInterrupts = context.console.handlesInterrupts;
    const ReportStyle style = context.reportStyle(plan.hosts.size());
    plan.streamOutput = style == ReportStyle::singleBox;
    return runOnBoxes(context.runtime, context.console, std::move(plan), style);
}

// A package file must be one before a box is connected for it: otherwise the user waits for the
// handshake and an upload only to hear from the box that it is not a package.
void requirePackage(const std::string& file) {
    try {
        apk::requireApkFile(file);
    } catch (const apk::ApkError& e) {
        if (e.kind() == apk::ApkError::Kind::notAnApk) {
            throw CommandError(std::string(apk::texts::kNotAnApk) + "：" + std::filesystem::path(file).filename().string());
        }
        throw CommandError(e.what());
    }
}

}  // namespace

std::string keyNameList() {
    std::string names;
    for (const auto& key : adb::kRemoteKeys) {
        if (!names.empty()) names += " ";
        names += key.name;
    }
    return names;
}

int runKeys(const CommandContext& context, const std::vector<std::string>& names) {
    Action action;
    action.kind = ActionKind::key;
    for (const auto& name : names) {
        auto code = adb::keyCodeNamed(name);
        if (!code) throw UsageError("不认识的按键：" + name + "\n可用的按键：" + keyNameList() + "，或 0 到 1000 的键码");
        action.keyCodes.push_back(*code);
    }
    return runSteps(context, {action});
}

int runText(const CommandContext& context, const std::vector<std::string>& words) {
    Action action;
    action.kind = ActionKind::text;
    action.text = joined(words);
    if (action.text.empty()) throw UsageError("没有要发送的文字");
    return runSteps(context, {action});
}

int runInstall(const CommandContext& context, const InstallRequest& request) {
    std::vector<Action> actions;
    for (const auto& file : request.files) {
        requirePackage(file);
        Action action;
        action.kind = ActionKind::install;
        action.local = file;
        action.installOptions.allowDowngrade = request.downgrade;
        action.replace = request.replace;
        if (request.replace) {
            // The package's own name decides what --replace may uninstall; a manifest that cannot be
            // read leaves it to the name in the box's message.
            try {
                action.packageName = apk::readApkInfo(file).packageName;
            } catch (const apk::ApkError&) {
            }
        }
        actions.push_back(std::move(action));
    }
    return runSteps(context, std::move(actions));
}

int runUninstall(const CommandContext& context, const std::string& package) {
    const std::string name = platform::trimmed(package);
    if (!apk::isValidPackageName(name)) {
        throw UsageError("包名不对：" + package + "（应写成 com.example.app 这样，可以用 kestro shell pm list packages 查看）");
    }
    Action action;
    action.kind = ActionKind::uninstall;
    action.packageName = name;
    return runSteps(context, {action});
}

int runPush(const CommandContext& context, const std::string& local, std::string remote) {
    Action action;
    action.kind = ActionKind::push;
    try {
        action.size = platform::FileSource(local).size();
    } catch (const platform::ReadError& e) {
        throw CommandError(e.what());
    }
    if (remote.empty()) throw UsageError("缺少设备上的目标路径");
    // As with adb, a target folder ending in "/" receives the file under its own name.
    if (remote.back() == '/') remote += std::filesystem::path(local).filename().string();
    action.local = local;
    action.remote = std::move(remote);
    return runSteps(context, {action});
}

int runShell(const CommandContext& context, const std::vector<std::string>& words, const std::string& timeout) {
    const std::string command = joined(words);
    std::optional<double> limit;
    if (!timeout.empty()) {
        char* end = nullptr;
        const double seconds = std::strtod(timeout.c_str(), &end);
        if (end != timeout.c_str() + timeout.size() || !(seconds > 0) || seconds > 1e9) {
            throw UsageError("--timeout 要是正的秒数（不是 " + timeout + "）");
        }
        limit = seconds;
    }
    const auto hosts = context.targets();
    if (hosts.size() == 1 && !context.options.all && !context.options.json) {
        return runShellSession(context, hosts.front(), platform::trimmed(command).empty() ? std::string() : command, limit);
    }
    // On several boxes each box's output is collected and reported as one step.
    Action action;
    action.kind = ActionKind::shell;
    action.text = command;
    if (platform::trimmed(action.text).empty()) throw UsageError("缺少要在设备上执行的命令（同时操作几台设备时要写命令）");
    action.timeout = limit.value_or(kUnlimitedShellSeconds);
    return runSteps(context, {action});
}

int runReboot(const CommandContext& context) {
    Action action;
    action.kind = ActionKind::reboot;
    return runSteps(context, {action});
}

}  // namespace kestro::cli
