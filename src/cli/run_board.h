#pragma once

#include "cli/actions.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::cli {

// How one step on one box ended; with no step, how connecting to the box ended.
struct StepResult {
    size_t box = 0;
    std::optional<size_t> step;
    bool ok = false;
    bool stopped = false;  // not run at all: the command was interrupted first
    std::string text;      // what a person is told (see ActionOutcome)
    std::optional<std::string> hint;
    std::string output;
    bool reachedTimeout = false;
    std::string code = "ok";            // for scripts (failureCode()); "interrupted" for a stopped step
    std::optional<std::string> detail;  // the raw words behind a failure
};

enum class BoxState { waiting, connecting, working, finished };

// One box as the reports show it.
struct BoxView {
    std::string address;
    std::optional<std::string> model;  // as the box gave it (not yet made harmless), once connected
    BoxState state = BoxState::waiting;
    std::optional<double> progress;  // of the step under way, while it moves a file
    std::string activity;            // what it does now, or once finished, how it ended
    bool failed = false;             // the connection or a step failed
    bool stopped = false;            // the command was interrupted before the box was done
    size_t succeeded = 0;            // steps that succeeded
    std::optional<StepResult> firstFailure;
};

// Something that happened on a box, in the order it happened.
struct RunEvent {
    // `uploaded`: a step's file is all on the box (a report that looks now and then would miss
    // the moment between the last acknowledgement and the step's end).
    enum class Kind { stepStarted, uploaded, note, output, stepFinished };
    Kind kind = Kind::note;
    size_t box = 0;
    std::optional<size_t> step;
    std::string text;   // note: the line; output: the new output
    StepResult result;  // stepFinished
};

// What the boxes of one command are doing, shared between the network thread, which reports, and
// the command's own thread, which shows it: the network thread never waits for a terminal or a
// pipe. Every member function is safe from either thread.
class RunBoard {
public:
    RunBoard(std::vector<std::string> addresses, std::vector<Action> actions);

    const std::vector<Action>& actions() const { return actions_; }
    size_t boxCount() const { return addressCount_; }

    // Reports, from the network thread.
    void connecting(size_t box);
    void connected(size_t box, std::optional<std::string> model);
    void waitingForTransfer(size_t box, size_t step);
    void stepStarted(size_t box, size_t step);
    void progress(size_t box, size_t step, double fraction);
    void note(size_t box, size_t step, std::string text);
    void output(size_t box, size_t step, std::string_view text);
    void finished(StepResult result);
    void boxDone(size_t box);
    // How many times the user pressed Ctrl-C (1: stopping, 2: cutting short).
    void interrupt(int times);
    // Every box is done and its connection closed.
    void markRunOver();

    // For the command's thread.
    struct Changes {
        std::vector<RunEvent> events;  // since the last call
        bool runOver = false;
    };
    // Waits until something happened or `timeout` passed, and hands over what is new.
    Changes waitForChanges(std::chrono::milliseconds timeout);
    std::vector<BoxView> boxes() const;
    int interruptions() const;

private:
    // "安装 a.apk（2/3）": what the step does, and which of several it is. An install is named by
    // `installVerb`, as it first uploads and then installs.
    std::string stepName(size_t step, std::string_view installVerb = "安装") const;
    // Both with mutex_ held: something changed (the command's thread wakes up), and an event to hand over.
    void touch();
    void push(RunEvent event);

    const std::vector<Action> actions_;
    const size_t addressCount_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<BoxView> boxes_;
    std::vector<RunEvent> events_;
    bool touched_ = false;  // something changed since the last waitForChanges()
    bool runOver_ = false;
    int interruptions_ = 0;
};

}  // namespace kestro::cli
