/*
 * Runs one step of a command on a connected box and turns the way it ended into an ActionOutcome.
 * runAction() passes the step to runStep(), which picks the coroutine for its kind; a coroutine
 * returns an outcome on success and throws on failure. runAction() catches what was thrown and
 * builds the outcome's text, code, detail and hint from that one exception. The functions for
 * these sort it by rethrowing it, so they need a non-null exception_ptr.
 */
#include "cli/actions.h"

#include "adb/connection.h"
#include "adb/error.h"
#include "adb/services/actions.h"
#include "adb/services/install_hints.h"
#include "adb/services/key_sender.h"
#include "adb/services/push.h"
#include "adb/services/shell.h"
#include "apk/apk_info.h"
#include "cli/box_text.h"
#include "platform/byte_source.h"
#include "platform/durations.h"
#include "platform/error_text.h"
#include "platform/oneshot.h"

#include <chrono>
#include <filesystem>

namespace kestro::cli {

namespace {

constexpr std::string_view kUpdateIncompatible = "INSTALL_FAILED_UPDATE_INCOMPATIBLE";

// The outcome's code keeps its default "ok", so the text is all a successful step has to supply.
ActionOutcome succeeded(std::string text) {
    ActionOutcome outcome;
    outcome.ok = true;
    outcome.text = std::move(text);
    return outcome;
}

// The prefix of a refusal's line: the box's own words say why, these say what was refused.
std::string refusalPrefix(ActionKind kind) {
    switch (kind) {
        case ActionKind::key:
        case ActionKind::text: return "发送失败：";
        case ActionKind::reboot: return "重启失败：";
        case ActionKind::install:  // only the uninstall of --replace refuses within an install
        case ActionKind::uninstall: return "卸载失败：";
        case ActionKind::push:
        case ActionKind::shell: return "";
    }
    // Reached only by a value outside the enumerators: the switch has no default.
    return "";
}

asio::awaitable<ActionOutcome> runInstall(std::shared_ptr<adb::ADBConnection> connection, Action action,
                                          ActionEvents events) {
    const double settle = platform::durations().shellAction;
    // The clean-up of an earlier install on this connection removes the uploaded copy, at the same
    // path on the box: it must have run before this upload begins.
    co_await connection->waitForSpawnedWork(settle);
    adb::Progress progress = events.progress;
    std::string result;
    // co_await is not allowed inside a catch handler, so the handler only stores the failure, and
    // the uninstall and second install run after it.
    std::exception_ptr incompatible;
    std::string failure;
    try {
        result = co_await adb::install(connection, action.local, progress, action.installOptions);
    } catch (const adb::ADBError& e) {
        // All three must hold: --replace was given, the install itself failed, and the message
        // names the signature conflict. Otherwise the exception goes on unchanged and nothing is
        // uninstalled.
        const bool replaceable = action.replace && e.kind() == adb::ADBError::Kind::installFailed &&
                                 e.text().find(kUpdateIncompatible) != std::string::npos;
        if (!replaceable) throw;
        incompatible = std::current_exception();
        failure = e.text();
    }
    if (incompatible) {
        // The name the package itself gives is the one to trust; the box's message is the fallback.
        std::optional<std::string> package = action.packageName;
        if (!package) package = adb::incompatiblePackage(failure);
        // With no name from the manifest or the message there is nothing to uninstall, so the step
        // ends with the first install's own failure.
        if (!package) std::rethrow_exception(incompatible);
        if (events.note) events.note("盒子上已有签名不同的 " + *package + "：按 --replace 先卸载它，再重新安装");
        // The first attempt now counts as an earlier install too: its clean-up must be over before
        // the second upload writes to the same path.
        co_await connection->waitForSpawnedWork(settle);
        co_await adb::uninstall(connection, *package);
        if (events.note) events.note("已卸载 " + *package);
        // The file is uploaded again from the start, so the share shown goes back to zero.
        if (events.progress) events.progress(0);
        // Not caught here: if this attempt fails, the step fails with the new error while the old
        // package is already gone.
        result = co_await adb::install(connection, action.local, progress, action.installOptions);
    }
    co_return succeeded("安装成功：" + shownText(result, kShownLineCharacters));
}

asio::awaitable<ActionOutcome> runShell(std::shared_ptr<adb::ADBConnection> connection, Action action,
                                        ActionEvents events) {
    // The collected output only grows (the core decodes it once, holding back a character split
    // between two messages), so what is new is what lies past the part already handed on.
    auto handedOn = std::make_shared<size_t>(0);
    // Stays empty when nobody listens for output; the text then comes back only in the outcome.
    std::function<bool(const std::string&)> stream;
    if (events.output) {
        // The count is shared with the coroutine, which still needs it after this callback has
        // been moved into adb::shell().
        stream = [handedOn, output = events.output](const std::string& collected) {
            // If 5 bytes were handed on and 8 are collected now, the 3 from position 5 go out and
            // the count becomes 8.
            if (collected.size() > *handedOn) {
                output(std::string_view(collected).substr(*handedOn));
                *handedOn = collected.size();
            }
            return false;
        };
    }
    const auto started = std::chrono::steady_clock::now();
    std::string output = co_await adb::shell(connection, action.text, action.timeout, std::move(stream));
    // The final text can be longer than what the callback last saw, so the rest is handed on here,
    // before the output is moved into the outcome.
    if (events.output && output.size() > *handedOn) events.output(std::string_view(output).substr(*handedOn));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    ActionOutcome outcome = succeeded("");
    // Inferred from the time taken: with a limit of 5 seconds, a return after 5.1 counts and one
    // after 4.9 does not. A connection lost by then is not reported as a timeout.
    outcome.reachedTimeout = elapsed.count() >= action.timeout && connection->isConnected();
    outcome.output = std::move(output);
    co_return outcome;
}

// Presses the keys through the connection's sender, which sends them in order and lets presses
// made while a run is under way join the next one; the step ends when the box has answered all.
asio::awaitable<ActionOutcome> runKeys(std::shared_ptr<adb::KeySender> keys, std::vector<int> codes) {
    // Without a press nothing would call done, and the wait below would not end.
    if (codes.empty()) co_return succeeded("");
    struct Tally {
        size_t left;
        std::exception_ptr first;
    };
    // The full count is set before the first press, so an early answer cannot end the step while
    // presses are still to be made.
    auto tally = std::make_shared<Tally>(Tally{codes.size(), nullptr});
    auto answered = platform::OneShot<void>::make();
    adb::KeySender::Done done = [tally, answered](std::exception_ptr error) {
        // Only the first error is kept, and it is reported once the remaining presses are answered
        // as well.
        if (error && !tally->first) tally->first = error;
        // Relies on one call per press: for three keys the count goes 2, 1, 0, and the third call
        // completes the wait.
        if (--tally->left > 0) return;
        if (tally->first) answered->fail(tally->first);
        else answered->succeed();
    };
    for (int code : codes) keys->press(code, adb::KeyPress::tap, done);
    co_await answered->wait();
    co_return succeeded("");
}

// The action and events are taken by value so that they live in the coroutine's frame across each
// co_await.
asio::awaitable<ActionOutcome> runStep(std::shared_ptr<adb::ADBConnection> connection,
                                       std::shared_ptr<adb::KeySender> keys, Action action, ActionEvents events) {
    switch (action.kind) {
        case ActionKind::install: co_return co_await runInstall(connection, std::move(action), std::move(events));
        case ActionKind::shell: co_return co_await runShell(connection, std::move(action), std::move(events));
        case ActionKind::key: co_return co_await runKeys(keys, action.keyCodes);
        case ActionKind::push: {
            adb::Progress progress = events.progress;
            co_await adb::push(connection, action.local, action.remote, std::move(progress));
            // The size is the one runPush() read before connecting, not a count of the bytes sent.
            co_return succeeded("已上传到 " + action.remote + "（" + std::to_string(action.size) + " 字节）");
        }
        case ActionKind::text:
            co_await adb::sendText(connection, action.text);
            co_return succeeded("已发送到电视");
        case ActionKind::reboot:
            co_await adb::reboot(connection);
            co_return succeeded("盒子正在重启");
        case ActionKind::uninstall:
            co_await adb::uninstall(connection, action.packageName.value_or(""));
            co_return succeeded("已卸载 " + action.packageName.value_or(""));
    }
    co_return succeeded("");
}

}  // namespace

// The views point at string literals, so they stay valid after the Action is gone.
std::string_view Action::name() const {
    switch (kind) {
        case ActionKind::install: return "install";
        case ActionKind::uninstall: return "uninstall";
        case ActionKind::push: return "push";
        case ActionKind::key: return "key";
        case ActionKind::text: return "text";
        case ActionKind::shell: return "shell";
        case ActionKind::reboot: return "reboot";
    }
    return "";
}

// For a local path "out/app.apk" this gives "app.apk".
std::string Action::label() const {
    if (!isTransfer()) return {};
    return std::filesystem::path(local).filename().string();
}

// Only a refusal gets a prefix and only a missing helper gets its own advice. Any other exception,
// including the other ADBError kinds, drops out of the handlers to the plain description.
std::string failureText(ActionKind kind, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const adb::ADBError& e) {
        if (e.kind() == adb::ADBError::Kind::refused) return refusalPrefix(kind) + describeFailure(failure);
    } catch (const adb::HelperMissingError& e) {
        return std::string(e.what()) + "：请先运行 “kestro helper install” 装上输入助手，再发送";
    } catch (...) {
    }
    return describeFailure(failure);
}

// Scripts compare these strings, so changing one breaks them. Exceptions of a type not listed here
// end as "failed".
std::string failureCode(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const adb::ADBError& e) {
        switch (e.kind()) {
        case adb::ADBError::Kind::connectionFailed: return "unreachable";
        case adb::ADBError::Kind::streamFailed: return "stream_failed";
        case adb::ADBError::Kind::installFailed: return "install_failed";
        case adb::ADBError::Kind::notConnected: return "disconnected";
        case adb::ADBError::Kind::authTimeout: return "unauthorized";
        case adb::ADBError::Kind::timeout: return "timeout";
        case adb::ADBError::Kind::refused: return "refused";
        }
    } catch (const adb::HelperMissingError&) {
        return "helper_missing";
    } catch (const platform::ReadError&) {
        return "file_unreadable";
    } catch (const apk::ApkError&) {
        return "not_an_apk";
    } catch (...) {
    }
    return "failed";
}

std::optional<std::string> failureDetail(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const adb::ADBError& e) {
        // An ADBError without text gives no detail at all, rather than falling back to what().
        if (!e.text().empty()) return e.text();
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
    }
    return std::nullopt;
}

// Other failures during an install, such as a lost connection, get no hint, because only an
// installFailed text is looked up.
std::optional<std::string> installHintFor(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const adb::ADBError& e) {
        if (e.kind() == adb::ADBError::Kind::installFailed) return adb::installHint(e.text());
    } catch (...) {
    }
    return std::nullopt;
}

std::string describeFailure(const std::exception_ptr& failure) {
    return shownText(platform::errorText(failure), kShownLineCharacters);
}

asio::awaitable<ActionOutcome> runAction(std::shared_ptr<adb::ADBConnection> connection,
                                         std::shared_ptr<adb::KeySender> keys, Action action, ActionEvents events) {
    // Copied first, because the action is moved into runStep() and the kind is needed again for a
    // failure.
    const ActionKind kind = action.kind;
    std::exception_ptr failure;
    try {
        co_return co_await runStep(connection, keys, std::move(action), std::move(events));
    } catch (...) {
        failure = std::current_exception();
    }
    // ok is false by default and stays so; the fields below replace the default "ok" code and the
    // empty text.
    ActionOutcome outcome;
    outcome.text = failureText(kind, failure);
    outcome.code = failureCode(failure);
    outcome.detail = failureDetail(failure);
    if (kind == ActionKind::install) outcome.hint = installHintFor(failure);
    co_return outcome;
}

}  // namespace kestro::cli
