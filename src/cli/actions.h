#pragma once

#include "adb/services/install.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::adb {
class ADBConnection;
class KeySender;
}  // namespace kestro::adb

namespace kestro::cli {

enum class ActionKind { install, uninstall, push, key, text, shell, reboot };

// One step of a command on one box: install a package, push a file, press keys, … Everything in it
// has been checked on the command line before any box is connected.
struct Action {
    ActionKind kind = ActionKind::key;
    std::string local;   // install: the package file; push: the file sent
    std::string remote;  // push: the path on the box
    uint64_t size = 0;   // push: the file's size, for the message
    adb::InstallOptions installOptions;
    // install: when the box already has the package under another signature, uninstall it and
    // install again.
    bool replace = false;
    // install with `replace`: the name from the package's manifest, when it could be read;
    // uninstall: the package to remove.
    std::optional<std::string> packageName;
    std::vector<int> keyCodes;
    std::string text;  // text: what is typed; shell: the command
    double timeout = 0;  // shell: the longest wait for its output

    // Whether the step moves a file to the box (and so takes one of the --jobs transfers).
    bool isTransfer() const { return kind == ActionKind::install || kind == ActionKind::push; }
    // The step's name in JSON reports: "install", "push", …
    std::string_view name() const;
    // The file's name for install and push; empty for the rest.
    std::string label() const;
};

// What a step reports while it runs; each call on the network thread, and each may be empty.
struct ActionEvents {
    std::function<void(double)> progress;                // the share of an upload the box acknowledged
    std::function<void(const std::string&)> note;        // a line a person should read meanwhile
    std::function<void(std::string_view)> output;        // shell: the output that arrived since the last call
};

// How a step ended.
struct ActionOutcome {
    bool ok = false;
    // Success: what a person is told ("安装成功：Success"; empty for keys). Failure: what went wrong,
    // with every text from the box made harmless (shownText()).
    std::string text;
    std::optional<std::string> hint;  // install failures: what a person can do about it
    std::string code = "ok";          // for scripts: "ok", or the kind of failure (failureCode())
    std::optional<std::string> detail;  // the box's or the system's own words about a failure
    std::string output;               // shell: what the command printed, as it came
    bool reachedTimeout = false;      // shell: the command was still running at the time limit
};

// Runs one step on an open connection. Never throws: a failure is an outcome. The key sender is
// the connection's (key steps only). On the network thread.
asio::awaitable<ActionOutcome> runAction(std::shared_ptr<adb::ADBConnection> connection,
                                         std::shared_ptr<adb::KeySender> keys, Action action, ActionEvents events);

// The text of a step's failure, as runAction() reports it: describeFailure() with, for a refusal,
// what was refused ("发送失败：", "重启失败：", …) before the box's line.
std::string failureText(ActionKind kind, const std::exception_ptr& failure);
// The text of any failure (of a connection too), with every text from the box made harmless.
std::string describeFailure(const std::exception_ptr& failure);
// The kind of a failure for scripts, an English identifier: unreachable, unauthorized,
// disconnected, timeout, stream_failed, install_failed, refused, helper_missing, file_unreadable,
// not_an_apk or failed; and the raw detail behind it (the box's line, the package manager's
// verdict, the system's error), when there is one.
std::string failureCode(const std::exception_ptr& failure);
std::optional<std::string> failureDetail(const std::exception_ptr& failure);
// What a person can do about a failed install: the hint for the package manager's failure code.
std::optional<std::string> installHintFor(const std::exception_ptr& failure);

}  // namespace kestro::cli
