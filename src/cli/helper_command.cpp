/*
 * Runs the three helper commands, each on a single box: ask for its state, install the input
 * method, or remove it. Each opens a ConnectedBox, runs one adb coroutine to its end and prints
 * the outcome. Failures of the install or removal itself are reworded as CommandError, while
 * errors from connecting pass through unchanged.
 */
#include "adb/connection.h"
#include "adb/error.h"
#include "adb/services/input_helper.h"
#include "cli/actions.h"
#include "cli/box_text.h"
#include "cli/commands.h"
#include "cli/connected_box.h"
#include "cli/errors.h"
#include "cli/helper_files.h"
#include "cli/terminal.h"

#include <ostream>

namespace kestro::cli {

int runHelperStatus(const CommandContext& context) {
    ConnectedBox connection(context.runtime, context.console, context.singleTarget("helper status"), false);
    const adb::HelperStatus status = context.runtime.runSync(adb::helperStatus(connection.shared()));
    auto& out = context.console.out;
    out << "输入助手（" << adb::kHelperPackage << "）：" << (status.installed ? "已安装" : "没有安装") << "\n";
    out << "当前输入法：";
    // The name comes from the box, so it goes through shownText() with a length limit before it
    // reaches the terminal.
    if (status.activeInputMethod.empty()) out << "没有";
    else out << shownText(status.activeInputMethod, kShownLineCharacters);
    if (status.helperSelected()) out << "（输入助手）";
    out << "\n";
    if (!status.installed) out << "中文等非英文字符要靠输入助手输入：运行 “kestro helper install” 装上它\n";
    return 0;
}

int runHelperInstall(const CommandContext& context, const std::string& helperDir) {
    // Comes before the connection, so that missing or unusable package files are reported without
    // contacting the box.
    const adb::HelperPackages packages = helperPackages(helperDir);
    ConnectedBox connection(context.runtime, context.console, context.singleTarget("helper install"), false);
    // Shared, because the progress callback is moved into the install and keeps its own reference
    // to the bar.
    auto bar = std::make_shared<ProgressBar>(context.console.err, context.console.errIsTerminal, "正在上传输入助手",
                                             "正在安装…");
    adb::Progress progress = [bar](double fraction) { bar->update(fraction); };
    std::string result;
    std::exception_ptr failure;
    try {
        result = context.runtime.runSync(adb::installHelper(connection.shared(), packages, std::move(progress)));
    } catch (...) {
        // The exception is kept rather than handled at once, so that bar->finish() runs on success
        // and failure alike, before any result or error text is printed.
        failure = std::current_exception();
    }
    bar->finish();
    if (failure) {
        std::string text = failureText(ActionKind::install, failure);
        if (auto hint = installHintFor(failure)) text += "\n提示：" + *hint;
        throw CommandError(text);
    }
    context.console.out << "输入助手安装成功：" << shownText(result, kShownLineCharacters) << "\n"
                        << "现在可以用 kestro text 输入中文了\n";
    return 0;
}

int runHelperRemove(const CommandContext& context) {
    ConnectedBox connection(context.runtime, context.console, context.singleTarget("helper remove"), false);
    try {
        context.runtime.runSync(adb::removeHelper(connection.shared()));
    } catch (...) {
        throw CommandError(failureText(ActionKind::uninstall, std::current_exception()));
    }
    context.console.out << "已卸载输入助手\n";
    return 0;
}

}  // namespace kestro::cli
