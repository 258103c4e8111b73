/*
 * Prints a run on one box as text, while it goes on. show() handles a batch of events in order,
 * then moves the upload bar to the progress the board holds; finish() closes with a count when the
 * run had several actions. Steps, notes and interruptions end the bar's line before they write, so
 * that text never lands on it. The count is made from the results that show() collected, so
 * finish() has to come after the last batch.
 */
#include "cli/run_report.h"
#include "cli/terminal.h"

#include <optional>
#include <ostream>
#include <sstream>

namespace kestro::cli {

namespace {

class SingleBoxReport : public RunReport {
public:
    explicit SingleBoxReport(Console& console) : console_(console) {}

    void show(const RunBoard::Changes& changes, const RunBoard& board) override {
        const auto& actions = board.actions();
        for (const auto& event : changes.events) {
            switch (event.kind) {
                case RunEvent::Kind::stepStarted: startBar(actions.at(*event.step), actions.size() > 1); break;
                case RunEvent::Kind::uploaded:
                    // A full bar gives way to its done text, so an install shows that text until
                    // its step finishes.
                    if (bar_) bar_->update(1);
                    break;
                case RunEvent::Kind::note:
                    endBar();
                    console_.out << event.text << "\n" << std::flush;
                    break;
                case RunEvent::Kind::output:
                    // The box's shell speaking: its output goes out as it came, like any remote shell's.
                    console_.out.write(event.text.data(), static_cast<std::streamsize>(event.text.size()));
                    console_.out.flush();
                    break;
                case RunEvent::Kind::stepFinished:
                    endBar();
                    // A result without a step belongs to no action, so it is printed without a
                    // label.
                    print(event.result, event.step ? &actions.at(*event.step) : nullptr, actions.size() > 1);
                    break;
            }
        }
        // This comes after the events, so a bar opened by a stepStarted in this very batch gets
        // its progress at once.
        if (bar_) {
            auto boxes = board.boxes();
            if (!boxes.empty() && boxes[0].progress) bar_->update(*boxes[0].progress);
        }
        if (const char* text = untoldInterruptionText(board.interruptions(), shownInterruptions_)) {
            endBar();
            console_.err << text << std::endl;
        }
    }

    void finish(const RunBoard& board) override {
        endBar();
        const auto& actions = board.actions();
        // With a single action, the result line that print() wrote has said everything already.
        if (actions.size() < 2 || results_.empty()) return;
        // Several packages on the box: one line that counts them, naming those that did not install.
        size_t good = 0;
        std::string failed;
        std::string notRun;
        for (const auto& result : results_) {
            if (!result.step) return;  // the box was never reached: its error says it all
            const std::string label = actions.at(*result.step).label();
            if (result.ok) ++good;
            else if (result.stopped) notRun += (notRun.empty() ? "" : "、") + label;
            else failed += (failed.empty() ? "" : "、") + label;
        }
        // If a installs, b fails and c is stopped, this gives "3 个安装包：1 个成功，失败的：b，没有开始的：c" on the
        // error stream; only a full count goes to standard output.
        std::string line = std::to_string(actions.size()) + " 个安装包：" + std::to_string(good) + " 个成功";
        if (!failed.empty()) line += "，失败的：" + failed;
        if (!notRun.empty()) line += "，没有开始的：" + notRun;
        (good == actions.size() ? console_.out : console_.err) << line << "\n" << std::flush;
    }

private:
    void startBar(const Action& action, bool several) {
        endBar();
        if (!action.isTransfer()) return;
        std::string label = "正在上传";
        if (several) label += " " + action.label();
        // Drawn on the error stream, the bar stays out of redirected output. The done text is
        // empty for transfers other than installs, which leaves their bar standing at 100%.
        bar_.emplace(console_.err, console_.errIsTerminal, label, action.kind == ActionKind::install ? "正在安装…" : "");
        bar_->update(0);  // the bar stands from the start of the upload, however fast it goes
    }

    void endBar() {
        if (bar_) bar_->finish();
        bar_.reset();
    }

    void print(const StepResult& result, const Action* action, bool several) {
        // Recorded for failures and successes alike, since finish() sorts them by ok and stopped.
        results_.push_back(result);
        const std::string prefix = several && action ? action->label() + "：" : "";
        if (result.ok) {
            if (!result.text.empty()) console_.out << prefix << result.text << "\n";
            // Flushed before the note below, so that the two streams keep their order on a shared
            // terminal.
            console_.out.flush();
            // A command cut at its time limit still counts as ok; the note goes to the error
            // stream to keep it apart from the command's output.
            if (result.reachedTimeout && action) {
                std::ostringstream note;
                note << "（命令运行到了 " << action->timeout << " 秒的时限，之后的输出没有收到；需要更久可以加 --timeout 秒数）";
                console_.err << note.str() << std::endl;
            }
            return;
        }
        console_.err << prefix << result.text << "\n";
        if (result.hint) console_.err << "提示：" << *result.hint << "\n";
        console_.err.flush();
    }

    Console& console_;
    std::optional<ProgressBar> bar_;
    std::vector<StepResult> results_;
    int shownInterruptions_ = 0;
};

}  // namespace

std::unique_ptr<RunReport> singleBoxReport(Console& console) { return std::make_unique<SingleBoxReport>(console); }

}  // namespace kestro::cli
