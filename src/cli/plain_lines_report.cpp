#include "cli/run_report.h"

#include <algorithm>
#include <ostream>

namespace kestro::cli {

namespace {

// Several boxes where the cursor cannot move (a pipe, a file, TERM=dumb): a line for each step of
// each box as it ends, in the words of the table, and the table's summary below.
class PlainLinesReport : public RunReport {
public:
    explicit PlainLinesReport(Console& console) : console_(console) {}

    void show(const RunBoard::Changes& changes, const RunBoard& board) override {
        std::vector<BoxView> boxes;
        for (const auto& event : changes.events) {
            if (event.kind != RunEvent::Kind::stepFinished) continue;
            if (boxes.empty()) boxes = board.boxes();
            const StepResult& result = event.result;
            std::string text = result.text;
            if (text.empty()) text = result.ok ? "完成" : "失败";
            std::string line = boxName(boxes.at(event.box)) + "：";
            if (result.step) {
                const std::string label = board.actions().at(*result.step).label();
                if (!label.empty()) line += label + "：";
            }
            console_.out << line << text << "\n";
            if (result.hint) console_.out << "  提示：" << *result.hint << "\n";
            if (!result.output.empty()) {
                // A shell command's output goes out as it came, each line set in under its box.
                const std::string& output = result.output;
                for (size_t start = 0; start < output.size();) {
                    size_t end = std::min(output.find('\n', start), output.size());
                    console_.out << "  " << output.substr(start, end - start) << "\n";
                    start = end + 1;
                }
            }
        }
        console_.out.flush();
        if (const char* text = untoldInterruptionText(board.interruptions(), shownInterruptions_))
            console_.err << text << std::endl;
    }

    void finish(const RunBoard& board) override {
        const RunSummary summary = summarize(board.boxes(), board.interruptions());
        if (!summary.success.empty()) console_.out << summary.success << "\n";
        console_.out.flush();
        for (const auto& text : summary.failures) console_.err << text << "\n";
        console_.err.flush();
    }

private:
    Console& console_;
    int shownInterruptions_ = 0;
};

}  // namespace

std::unique_ptr<RunReport> plainLinesReport(Console& console) { return std::make_unique<PlainLinesReport>(console); }

}  // namespace kestro::cli
