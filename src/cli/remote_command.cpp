#include "adb/connection.h"
#include "adb/services/key_sender.h"
#include "adb/services/remote_keys.h"
#include "cli/actions.h"
#include "cli/commands.h"
#include "cli/connected_box.h"
#include "cli/errors.h"
#include "cli/terminal.h"
#include "platform/durations.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <istream>

namespace kestro::cli {

namespace {

constexpr std::string_view kRefusedPrefix = "发送失败：";

// The remote's status line: what was pressed, what the box has answered, how many presses wait.
// Presses are made on the command's thread and answered on the network thread, so every change
// and every write holds the lock. On a terminal one line is redrawn in place; elsewhere each
// answer gets a line of its own.
class RemoteStatus {
public:
    RemoteStatus(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

    void pressed(const std::string& label) {
        std::lock_guard lock(mutex_);
        ++waiting_;
        if (terminal_) draw("按下：" + label);
    }

    void armed() {
        std::lock_guard lock(mutex_);
        if (terminal_) draw("长按：请按要长按的键");
    }

    // `failure` is empty when the box took the press; `lost` when the connection has gone.
    void answered(const std::string& label, const std::optional<std::string>& failure, bool lost) {
        std::lock_guard lock(mutex_);
        if (waiting_ > 0) --waiting_;
        if (lost && !lostText_) lostText_ = failure.value_or("未连接到设备");
        std::string text = failure ? *failure : "已发送：" + label;
        if (terminal_) draw(lost ? "连接已断开：" + *lostText_ + "（按任意键退出）" : text);
        else out_ << text << "\n" << std::flush;
        drained_.notify_all();
    }

    // Waits until the box has answered every press, at most `seconds`.
    void waitUntilAnswered(double seconds) {
        std::unique_lock lock(mutex_);
        drained_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return waiting_ == 0; });
    }

    size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

    std::optional<std::string> lost() const {
        std::lock_guard lock(mutex_);
        return lostText_;
    }

private:
    void draw(const std::string& text) {
        out_ << "\r\x1b[K" << text;
        if (waiting_ > 0) out_ << "  · 等待中：" << waiting_;
        out_ << std::flush;
    }

    mutable std::mutex mutex_;
    std::condition_variable drained_;
    std::ostream& out_;
    const bool terminal_;
    size_t waiting_ = 0;
    std::optional<std::string> lostText_;
};

}  // namespace

int runRemote(const CommandContext& context) {
    Console& console = context.console;
    ConnectedBox connection(context.runtime, console, context.singleTarget("remote"), true);
    const bool terminal = console.inIsTerminal;
    console.out << "遥控器：" << connection.shownName() << "\n"
                << "方向键 移动  Enter 确定  Backspace 返回  h 主页  m 菜单  p 电源  +/- 音量  0 静音  q 退出\n"
                << "长按：Shift+方向键，大写 H/M/P，或先按 l 再按要长按的键\n"
                << std::flush;

    // One sender for the whole session: presses go out in the order they were made, and those
    // made while the box is still running an earlier `input` join its next run.
    auto keys = adb::KeySender::create(connection.shared());
    // The status line is redrawn in place only where the cursor can move back to its start.
    auto status = std::make_shared<RemoteStatus>(console.out, terminal && console.cursorMoves);
    std::weak_ptr<adb::ADBConnection> weakConnection = connection.shared();
    {
        RawTerminalMode raw(terminal ? console.inFd : -1);
        RemoteInputDecoder decoder;
        while (!status->lost()) {
            int byte = console.in.get();
            if (byte == std::char_traits<char>::eof()) break;
            auto command = decoder.feed(static_cast<uint8_t>(byte));
            if (!command) continue;
            if (command->kind == RemoteCommand::Kind::quit) break;
            if (command->kind == RemoteCommand::Kind::longPressNext) {
                status->armed();
                continue;
            }
            auto code = adb::keyCodeNamed(command->keyName);
            if (!code) continue;
            std::string label(remoteKeyLabel(command->keyName));
            if (command->press == adb::KeyPress::longPress) label += "（长按）";
            status->pressed(label);
            keys->press(*code, command->press, [status, label, weakConnection](std::exception_ptr error) {
                if (!error) return status->answered(label, std::nullopt, false);
                auto owner = weakConnection.lock();
                if (!owner || !owner->isConnected()) return status->answered(label, describeFailure(error), true);
                std::string text = failureText(ActionKind::key, error);
                if (text.rfind(kRefusedPrefix, 0) != 0) text = std::string(kRefusedPrefix) + text;
                status->answered(label, text, false);
            });
        }
        // The presses already made reach the box before the connection closes.
        const size_t runs = status->waiting() / adb::KeySender::kMaxKeysPerRun + 2;
        status->waitUntilAnswered(platform::durations().keyEvent * static_cast<double>(runs));
    }
    if (terminal) console.out << "\n" << std::flush;
    if (auto lost = status->lost()) throw CommandError("连接已断开：" + *lost);
    return 0;
}

}  // namespace kestro::cli
