#include "cli/run_report.h"

#include <nlohmann/json.hpp>

#include <ostream>

namespace kestro::cli {

namespace {

using nlohmann::ordered_json;

std::string line(const ordered_json& value) {
    // A box's text need not be valid UTF-8; a JSON line must be.
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

class JsonLinesReport : public RunReport {
public:
    explicit JsonLinesReport(Console& console) : console_(console) {}

    void show(const RunBoard::Changes& changes, const RunBoard& board) override {
        std::vector<BoxView> boxes;
        for (const auto& event : changes.events) {
            if (event.kind != RunEvent::Kind::stepFinished) continue;
            if (boxes.empty()) boxes = board.boxes();
            const BoxView& box = boxes.at(event.box);
            const StepResult& result = event.result;
            ordered_json object;
            object["box"] = box.address;
            object["model"] = box.model ? ordered_json(*box.model) : ordered_json(nullptr);
            if (result.step) {
                const Action& action = board.actions().at(*result.step);
                object["step"] = action.name();
                if (action.isTransfer()) object["file"] = action.local;
                if (action.kind == ActionKind::push) object["remote"] = action.remote;
                if (action.kind == ActionKind::uninstall) object["package"] = action.packageName.value_or("");
            } else {
                object["step"] = "connect";
            }
            object["ok"] = result.ok;
            if (result.stopped) object["stopped"] = true;
            object["message"] = result.text;
            if (result.hint) object["hint"] = *result.hint;
            if (result.step && board.actions().at(*result.step).kind == ActionKind::shell && result.ok) {
                object["output"] = result.output;
                if (result.reachedTimeout) object["timedOut"] = true;
            }
            console_.out << line(object) << "\n";
        }
        console_.out.flush();
        const int interruptions = board.interruptions();
        if (interruptions > shownInterruptions_) {
            shownInterruptions_ = interruptions;
            console_.err << (interruptions == 1 ? kStoppingText : kCuttingShortText) << std::endl;
        }
    }

    void finish(const RunBoard& board) override {
        const auto boxes = board.boxes();
        ordered_json failed = ordered_json::array();
        ordered_json stopped = ordered_json::array();
        size_t good = 0;
        for (const auto& box : boxes) {
            if (box.failed) failed.push_back(box.address);
            else if (box.stopped) stopped.push_back(box.address);
            else ++good;
        }
        ordered_json summary;
        summary["summary"] = true;
        summary["boxes"] = boxes.size();
        summary["succeeded"] = good;
        summary["failed"] = std::move(failed);
        summary["stopped"] = std::move(stopped);
        summary["interrupted"] = board.interruptions() > 0;
        console_.out << line(summary) << "\n" << std::flush;
        for (const auto& text : summarize(boxes, board.interruptions()).failures) console_.err << text << "\n";
        console_.err.flush();
    }

private:
    Console& console_;
    int shownInterruptions_ = 0;
};

}  // namespace

std::unique_ptr<RunReport> jsonLinesReport(Console& console) { return std::make_unique<JsonLinesReport>(console); }

}  // namespace kestro::cli
