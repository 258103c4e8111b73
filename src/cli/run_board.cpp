/*
 * Holds what the boxes of a run are doing: a view of each box with its latest state, and a queue
 * of events for what a report must not miss. The reporting methods change both under one lock and
 * wake the command's thread, except that progress() wakes it only when a file is complete.
 * waitForChanges() empties the queue, while boxes() copies the views and leaves them in place.
 * finished() must come before boxDone() for a box, which words its closing line from the results
 * counted so far.
 */
#include "cli/run_board.h"

namespace kestro::cli {

// A box's index is its address's place in the list. The count is stored apart as a constant, so
// boxCount() needs no lock.
RunBoard::RunBoard(std::vector<std::string> addresses, std::vector<Action> actions)
    : actions_(std::move(actions)), addressCount_(addresses.size()) {
    boxes_.resize(addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
        boxes_[i].address = std::move(addresses[i]);
        boxes_[i].activity = "等待中";
    }
}

// Reads only the constant actions_, so it needs no lock of its own. Steps count from zero: step 1
// of three ends in （2/3）, and a lone action gets no count.
std::string RunBoard::stepName(size_t step, std::string_view installVerb) const {
    const Action& action = actions_.at(step);
    std::string name;
    switch (action.kind) {
        case ActionKind::install: name = std::string(installVerb) + " " + action.label(); break;
        case ActionKind::push: name = "上传 " + action.label(); break;
        case ActionKind::uninstall: name = "卸载 " + action.packageName.value_or(""); break;
        case ActionKind::key: name = "按键"; break;
        case ActionKind::text: name = "发送文字"; break;
        case ActionKind::shell: name = "执行命令"; break;
        case ActionKind::reboot: name = "重启"; break;
    }
    if (actions_.size() > 1) name += "（" + std::to_string(step + 1) + "/" + std::to_string(actions_.size()) + "）";
    return name;
}

// The flag outlives the notification: a change made while nobody waits still lets the next
// waitForChanges() return at once.
void RunBoard::touch() {
    touched_ = true;
    changed_.notify_all();
}

void RunBoard::push(RunEvent event) {
    events_.push_back(std::move(event));
    touch();
}

void RunBoard::connecting(size_t box) {
    std::lock_guard lock(mutex_);
    boxes_.at(box).state = BoxState::connecting;
    boxes_[box].activity = "正在连接…（第一次连接时，请在电视上点“允许”）";
    touch();
}

void RunBoard::connected(size_t box, std::optional<std::string> model) {
    std::lock_guard lock(mutex_);
    boxes_.at(box).state = BoxState::working;
    boxes_[box].model = std::move(model);
    boxes_[box].activity = "已连接";
    touch();
}

void RunBoard::waitingForTransfer(size_t box, size_t step) {
    std::lock_guard lock(mutex_);
    boxes_.at(box).activity = "排队等待传输：" + stepName(step);
    touch();
}

void RunBoard::stepStarted(size_t box, size_t step) {
    std::lock_guard lock(mutex_);
    BoxView& view = boxes_.at(box);
    view.activity = "正在" + stepName(step, "上传");
    // A transfer starts with an empty bar; any other step clears the bar, so none is shown.
    view.progress = actions_.at(step).isTransfer() ? std::optional<double>(0) : std::nullopt;
    RunEvent event;
    event.kind = RunEvent::Kind::stepStarted;
    event.box = box;
    event.step = step;
    push(std::move(event));
}

void RunBoard::progress(size_t box, size_t step, double fraction) {
    std::lock_guard lock(mutex_);
    BoxView& view = boxes_.at(box);
    // Compared before the old value is overwritten, so only the crossing to 1 counts: 0.4, 1, 1
    // gives one event.
    const bool uploaded = fraction >= 1 && view.progress.value_or(0) < 1;
    view.progress = fraction;
    // An install's upload is acknowledged in full before the package manager starts on it.
    if (actions_.at(step).kind == ActionKind::install) view.activity = "正在" + stepName(step, fraction >= 1 ? "安装" : "上传");
    if (uploaded) {
        RunEvent event;
        event.kind = RunEvent::Kind::uploaded;
        event.box = box;
        event.step = step;
        push(std::move(event));
    }
    // A transfer reports every acknowledged piece, many a millisecond on a fast link. Waking the
    // command's thread for each would have it contend for this lock with the network thread that
    // sends the file; the reports read the bar at their regular look (at most 100 ms away) instead.
}

void RunBoard::note(size_t box, size_t step, std::string text) {
    std::lock_guard lock(mutex_);
    // Copied here because the event below takes the string itself.
    boxes_.at(box).activity = text;
    RunEvent event;
    event.kind = RunEvent::Kind::note;
    event.box = box;
    event.step = step;
    event.text = std::move(text);
    push(std::move(event));
}

// Only an event still in the queue can grow. After waitForChanges() has taken it, or once another
// event follows it, new output starts an event of its own, which keeps the order between boxes.
void RunBoard::output(size_t box, size_t step, std::string_view text) {
    std::lock_guard lock(mutex_);
    // Output that follows output of the same step joins it, so a chatty command costs one event.
    if (!events_.empty() && events_.back().kind == RunEvent::Kind::output && events_.back().box == box &&
        events_.back().step == step) {
        events_.back().text.append(text);
    } else {
        RunEvent event;
        event.kind = RunEvent::Kind::output;
        event.box = box;
        event.step = step;
        event.text = std::string(text);
        events_.push_back(std::move(event));
    }
    touch();
}

void RunBoard::finished(StepResult result) {
    std::lock_guard lock(mutex_);
    BoxView& view = boxes_.at(result.box);
    view.progress.reset();
    if (result.ok) {
        ++view.succeeded;
        view.activity = result.text.empty() ? "完成" : result.text;
    } else if (result.stopped) {
        view.stopped = true;
        view.activity = result.text;
    } else {
        view.failed = true;
        // Later failures do not replace the first. It is a copy, as the result itself moves into
        // the event below.
        if (!view.firstFailure) view.firstFailure = result;
        view.activity = result.text;
    }
    RunEvent event;
    event.kind = RunEvent::Kind::stepFinished;
    event.box = result.box;
    event.step = result.step;
    event.result = std::move(result);
    push(std::move(event));
}

// Replaces the last step's text with the box's outcome. With three actions, two successes and then
// a stop give 2/3; a lone action that succeeded keeps the text finished() set.
void RunBoard::boxDone(size_t box) {
    std::lock_guard lock(mutex_);
    BoxView& view = boxes_.at(box);
    view.state = BoxState::finished;
    view.progress.reset();
    // A box's line ends on what matters most: its first failure, then an interruption, then (for
    // several steps) the count.
    if (view.firstFailure) {
        view.activity = view.firstFailure->text;
        // A failed connection has no step, so its text stands without a step name.
        if (view.firstFailure->step && actions_.size() > 1) view.activity = stepName(*view.firstFailure->step) + "：" + view.activity;
    } else if (view.stopped) {
        view.activity = "已停止：按了 Ctrl-C，" + std::to_string(view.succeeded) + "/" + std::to_string(actions_.size()) + " 步做完";
    } else if (actions_.size() > 1) {
        view.activity = std::to_string(view.succeeded) + " 步都成功";
    }
    touch();
}

// Takes the total number of presses so far, not an increment.
void RunBoard::interrupt(int times) {
    std::lock_guard lock(mutex_);
    interruptions_ = times;
    touch();
}

void RunBoard::markRunOver() {
    std::lock_guard lock(mutex_);
    runOver_ = true;
    touch();
}

// May return with no events, after a timeout or a change that only touched a view. Flag, events
// and runOver are taken under one lock, so no report falls between them, and a caller that sees
// runOver also holds the last events queued before it.
RunBoard::Changes RunBoard::waitForChanges(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return touched_; });
    touched_ = false;
    Changes changes;
    changes.events = std::move(events_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    events_.clear();
    changes.runOver = runOver_;
    return changes;
}

// A copy, so that drawing to a slow terminal does not hold the lock.
std::vector<BoxView> RunBoard::boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
}

int RunBoard::interruptions() const {
    std::lock_guard lock(mutex_);
    return interruptions_;
}

}  // namespace kestro::cli
