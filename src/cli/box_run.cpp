/*
 * Runs a list of steps on several boxes side by side and reports to a board. run() starts one
 * runBox() coroutine per host and waits for all of them; each connects, goes through the steps in
 * order and closes its connection. stop() and cutShort() raise interruptions_, which runBox()
 * reads before each step and after a failed connect, to tell an interruption from a real failure.
 * The coroutines share connections_, connected_ and slots_ without a lock, so everything has to
 * stay on one thread.
 */
#include "cli/box_run.h"

#include "adb/address.h"
#include "adb/connection.h"
#include "adb/services/key_sender.h"
#include "platform/durations.h"
#include "platform/tasks.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <csignal>

namespace kestro::cli {

namespace {

// For work that never began; a step cut while it was running keeps its own text behind a different
// prefix.
constexpr const char* kNotStarted = "已停止：按了 Ctrl-C，没有开始";

// Both pointers are taken by value, so the coroutine keeps the run and the signal set alive while
// it waits. as_tuple turns a cancelled wait into an error value, which ends the loop without an
// exception.
asio::awaitable<void> watchInterrupts(std::shared_ptr<BoxRun> run, std::shared_ptr<asio::signal_set> signals) {
    for (int times = 1;; ++times) {
        auto [error, number] = co_await signals->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (error) co_return;
        if (times == 1) run->stop();
        else run->cutShort();
    }
}

}  // namespace

// The constructor is private, so make_shared cannot be used; a shared_ptr must own the object
// because run() calls shared_from_this().
std::shared_ptr<BoxRun> BoxRun::create(asio::any_io_executor executor, Plan plan, std::shared_ptr<RunBoard> board,
                                       std::shared_ptr<adb::ClientKey> key) {
    return std::shared_ptr<BoxRun>(new BoxRun(std::move(executor), std::move(plan), std::move(board), std::move(key)));
}

// Members are initialized in the order they are declared, so plan_ is filled before slots_ and the
// two vectors read it. The parameter `plan` is already moved from by then.
BoxRun::BoxRun(asio::any_io_executor executor, Plan plan, std::shared_ptr<RunBoard> board, std::shared_ptr<adb::ClientKey> key)
    : executor_(std::move(executor)),
      plan_(std::move(plan)),
      board_(std::move(board)),
      key_(std::move(key)),
      slots_(plan_.jobs),
      connections_(plan_.hosts.size()),
      connected_(plan_.hosts.size(), false) {}

asio::awaitable<void> BoxRun::run() {
    auto self = shared_from_this();
    platform::TaskGroup<void> watcher(executor_);
    std::shared_ptr<asio::signal_set> signals;
    if (plan_.handleInterrupts) {
        signals = std::make_shared<asio::signal_set>(executor_, SIGINT);
        watcher.add(watchInterrupts(self, signals));
    }
    platform::TaskGroup<void> boxes(executor_);
    for (size_t box = 0; box < plan_.hosts.size(); ++box) boxes.add(runBox(self, box));
    co_await boxes.waitAll();
    if (signals) {
        // Ctrl-C ends the process again as usual once the boxes are done.
        asio::error_code ignored;
        // Ends the pending wait in watchInterrupts(); without it watcher.waitAll() below would
        // wait for a Ctrl-C that may not come.
        signals->cancel(ignored);
        signals->clear(ignored);
    }
    co_await watcher.waitAll();
}

// Repeated calls return at once, which lets cutShort() call it whether or not a first interruption
// came before.
void BoxRun::stop() {
    if (interruptions_ >= 1) return;
    // Set before any disconnect, so that a box whose connect then fails is reported as not started
    // and not as unreachable.
    interruptions_ = 1;
    board_->interrupt(interruptions_);
    slots_.stop();
    for (size_t box = 0; box < connections_.size(); ++box) {
        // The entry is null for a box that has not created its connection yet; that box sees
        // interruptions_ by itself.
        if (connections_[box] && !connected_[box]) connections_[box]->disconnect();
    }
}

void BoxRun::cutShort() {
    stop();
    if (interruptions_ >= 2) return;
    interruptions_ = 2;
    board_->interrupt(interruptions_);
    for (auto& connection : connections_) {
        if (connection) connection->disconnect();
    }
}

// Gives each step from `fromStep` to the last its own result: with three actions and fromStep 1,
// steps 1 and 2 are reported.
void BoxRun::reportNotRun(size_t box, size_t fromStep, const std::string& why) {
    for (size_t step = fromStep; step < plan_.actions.size(); ++step) {
        StepResult result;
        result.box = box;
        result.step = step;
        result.stopped = true;
        result.code = "interrupted";
        result.text = why;
        board_->finished(std::move(result));
    }
}

// The callbacks hold the board itself, not this run, so they stay valid for as long as someone
// keeps them. Without streamOutput, events.output stays unset.
ActionEvents BoxRun::eventsFor(size_t box, size_t step) {
    ActionEvents events;
    auto board = board_;
    events.progress = [board, box, step](double fraction) { board->progress(box, step, fraction); };
    events.note = [board, box, step](const std::string& text) { board->note(box, step, text); };
    if (plan_.streamOutput) {
        events.output = [board, box, step](std::string_view text) { board->output(box, step, text); };
    }
    return events;
}

// Static, with `self` by value, so that the coroutine's frame owns the run across every
// suspension.
asio::awaitable<void> BoxRun::runBox(std::shared_ptr<BoxRun> self, size_t box) {
    RunBoard& board = *self->board_;
    const std::string host = self->plan_.hosts[box];
    if (self->interruptions_ > 0) {
        self->reportNotRun(box, 0, kNotStarted);
        board.boxDone(box);
        co_return;
    }

    board.connecting(box);
    std::shared_ptr<adb::ADBConnection> connection;
    // The exception is kept for later because co_await is not allowed inside a catch block, and
    // closing the connection needs it.
    std::exception_ptr failure;
    try {
        // A saved address that cannot be right fails here, in words a person reads, rather than
        // with a resolver's message.
        adb::parseDeviceAddress(host);
        connection = adb::ADBConnection::create(self->executor_, host, self->key_);
        // Stored before connecting, so that stop() can find the connection and end the wait.
        self->connections_[box] = connection;
        co_await connection->connect(platform::durations().handshakeScreen);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (self->interruptions_ > 0) {
            self->reportNotRun(box, 0, kNotStarted);
        } else {
            // One result stands for the whole box here; no step is named and the steps are not
            // reported singly.
            StepResult result;
            result.box = box;
            result.text = describeFailure(failure);
            result.code = failureCode(failure);
            result.detail = failureDetail(failure);
            board.finished(std::move(result));
        }
        if (connection) co_await connection->close();
        board.boxDone(box);
        co_return;
    }
    // From here on stop() leaves this connection alone, and only cutShort() closes it under a
    // running step.
    self->connected_[box] = true;
    board.connected(box, connection->deviceModel());

    const auto& actions = self->plan_.actions;
    std::shared_ptr<adb::KeySender> keys;
    if (std::any_of(actions.begin(), actions.end(), [](const Action& a) { return a.kind == ActionKind::key; })) {
        keys = adb::KeySender::create(connection);
    }
    // A failed step does not end the loop; only an interruption does.
    for (size_t step = 0; step < actions.size(); ++step) {
        if (self->interruptions_ > 0) {
            self->reportNotRun(box, step, kNotStarted);
            break;
        }
        const Action& action = actions[step];
        bool holdsSlot = false;
        if (action.isTransfer()) {
            board.waitingForTransfer(box, step);
            // False means the slots were stopped while this box waited. With jobs 4 and six boxes
            // pushing, two wait here; after Ctrl-C they report the step as not started.
            holdsSlot = co_await self->slots_.acquire();
            if (!holdsSlot) {
                self->reportNotRun(box, step, kNotStarted);
                break;
            }
        }
        board.stepStarted(box, step);
        ActionEvents events = self->eventsFor(box, step);
        ActionOutcome outcome = co_await runAction(connection, keys, action, std::move(events));
        if (holdsSlot) self->slots_.release();

        StepResult result;
        result.box = box;
        result.step = step;
        result.ok = outcome.ok;
        result.text = std::move(outcome.text);
        result.hint = std::move(outcome.hint);
        result.output = std::move(outcome.output);
        result.reachedTimeout = outcome.reachedTimeout;
        result.code = std::move(outcome.code);
        result.detail = std::move(outcome.detail);
        // After a single Ctrl-C the step ran to its own end, so its failure keeps its own code and
        // text. A step that succeeded stays a success even after the second.
        if (!result.ok && self->interruptions_ >= 2) {
            result.stopped = true;
            result.code = "interrupted";
            result.text = "已中断：" + result.text;
        }
        board.finished(std::move(result));
    }
    // What the connection still has to do on the box (an install's clean-up) goes out before the
    // connection closes.
    co_await connection->waitForSpawnedWork(platform::durations().shellAction);
    co_await connection->close();
    board.boxDone(box);
}

}  // namespace kestro::cli
