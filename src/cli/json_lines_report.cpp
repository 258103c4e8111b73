/*
 * Reports a run as JSON lines on stdout: one for each finished step as changes arrive, then one
 * summary. Text meant for a person, such as interruption notices and failures, goes to stderr as
 * well, so stdout can be piped into a JSON reader. show() is given the changes along with the
 * board they came from, and finish() counts the final state of the boxes.
 */
#include "cli/json_lines.h"
#include "cli/run_report.h"

#include <nlohmann/json.hpp>

#include <ostream>

namespace kestro::cli {

namespace {

using nlohmann::ordered_json;

class JsonLinesReport : public RunReport {
public:
    explicit JsonLinesReport(Console& console) : console_(console) {}

    void show(const RunBoard::Changes& changes, const RunBoard& board) override {
        std::vector<BoxView> boxes;
        for (const auto& event : changes.events) {
            if (event.kind != RunEvent::Kind::stepFinished) continue;
            // Fetched once, at the first finished step, so that changes without one do not ask the
            // board for its boxes.
            if (boxes.empty()) boxes = board.boxes();
            const BoxView& box = boxes.at(event.box);
            const StepResult& result = event.result;
            ordered_json object = jsonLine("step");
            object["box"] = box.address;
            if (box.model) object["model"] = *box.model;
            // A result without a step index is that of connecting, which is not among the board's
            // actions.
            if (result.step) {
                const Action& action = board.actions().at(*result.step);
                object["step"] = action.name();
                if (action.isTransfer()) object["file"] = action.local;
                if (action.kind == ActionKind::push) object["remote"] = action.remote;
                if (action.kind == ActionKind::uninstall) object["package"] = action.packageName.value_or("");
                if (action.kind == ActionKind::shell) {
                    object["output"] = result.output;
                    object["timed_out"] = result.reachedTimeout;
                }
            } else {
                object["step"] = "connect";
            }
            object["ok"] = result.ok;
            object["code"] = result.code;
            object["stopped"] = result.stopped;
            object["message"] = result.text;
            if (result.detail) object["detail"] = *result.detail;
            if (result.hint) object["hint"] = *result.hint;
            console_.out << jsonLineText(object) << "\n";
        }
        // Flushed after each batch, so that a program reading through a pipe sees steps while the
        // run goes on.
        console_.out.flush();
        if (const char* text = untoldInterruptionText(board.interruptions(), shownInterruptions_))
            console_.err << text << std::endl;
    }

    void finish(const RunBoard& board) override {
        const auto boxes = board.boxes();
        ordered_json failed = ordered_json::array();
        ordered_json stopped = ordered_json::array();
        size_t good = 0;
        for (const auto& box : boxes) {
            // A box that both failed and was stopped is listed under failed_boxes alone, so the
            // two lists and the succeeded count add up to the number of boxes.
            if (box.failed) failed.push_back(box.address);
            else if (box.stopped) stopped.push_back(box.address);
            else ++good;
        }
        const RunSummary words = summarize(boxes, board.interruptions());
        ordered_json summary = jsonLine("summary");
        summary["boxes"] = boxes.size();
        summary["succeeded"] = good;
        summary["failed_boxes"] = std::move(failed);
        summary["stopped_boxes"] = std::move(stopped);
        summary["interrupted"] = board.interruptions() > 0;
        summary["ok"] = good == boxes.size();
        // Success is tested first: if every box finished well, the code is "ok" even after an
        // interruption, while "interrupted" still says true. With 3 boxes of which 2 are good, it
        // is "interrupted" after Ctrl-C and "failed" otherwise.
        summary["code"] = good == boxes.size() ? "ok" : board.interruptions() > 0 ? "interrupted" : "failed";
        // Holds just the first failure text; all of them are written to stderr below.
        summary["message"] = good == boxes.size() ? words.success : words.failures.empty() ? "" : words.failures.front();
        console_.out << jsonLineText(summary) << "\n" << std::flush;
        for (const auto& text : words.failures) console_.err << text << "\n";
        console_.err.flush();
    }

private:
    Console& console_;
    int shownInterruptions_ = 0;
};

}  // namespace

std::unique_ptr<RunReport> jsonLinesReport(Console& console) { return std::make_unique<JsonLinesReport>(console); }

}  // namespace kestro::cli
