/*
 * Shows a run as a table redrawn in place, with the boxes' output and a summary below it at the
 * end. show() is called over and over while boxes work: it stores finished output, then draws
 * unless the last frame is too recent. finish() draws one closing frame whatever the time, and
 * only then prints other text, because each frame replaces the one before it. Both draw from a
 * fresh copy of the board's boxes, so a skipped frame loses nothing.
 */
#include "cli/box_text.h"
#include "cli/live_table.h"
#include "cli/run_report.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <ostream>

namespace kestro::cli {

namespace {

struct TerminalSize {
    size_t columns = 80;
    size_t rows = 24;
};

// Falls back to 80 by 24 when there is no descriptor, the query fails or a size is zero. Each
// frame asks again, so a resized window is followed.
TerminalSize terminalSize(int fd) {
    TerminalSize size;
    winsize window{};
    if (fd >= 0 && ::ioctl(fd, TIOCGWINSZ, &window) == 0 && window.ws_col > 0 && window.ws_row > 0) {
        size.columns = window.ws_col;
        size.rows = window.ws_row;
    }
    return size;
}

class LiveTableReport : public RunReport {
public:
    explicit LiveTableReport(Console& console) : console_(console) {}

    void show(const RunBoard::Changes& changes, const RunBoard& board) override {
        // Must come before the early return below: the board hands over each event once, so output
        // skipped here would be gone.
        keepOutputs(changes);
        const auto now = std::chrono::steady_clock::now();
        // Twenty frames a second are plenty, however fast the boxes report.
        if (drawnOnce_ && now - lastDraw_ < std::chrono::milliseconds(50)) return;
        draw(board, false);
        lastDraw_ = now;
    }

    void finish(const RunBoard& board) override {
        draw(board, true);
        const auto boxes = board.boxes();
        for (const auto& [box, output] : outputs_) {
            console_.out << "── " << boxName(boxes.at(box)) << " ──\n" << output;
            if (!output.empty() && output.back() != '\n') console_.out << "\n";
        }
        const RunSummary summary = summarize(boxes, board.interruptions());
        if (!summary.success.empty()) console_.out << summary.success << "\n";
        // Flushed before the failures are written, so that the two streams keep their order on a
        // shared terminal.
        console_.out.flush();
        for (const auto& line : summary.failures) console_.err << line << "\n";
        console_.err.flush();
    }

private:
    void keepOutputs(const RunBoard::Changes& changes) {
        for (const auto& event : changes.events) {
            if (event.kind == RunEvent::Kind::stepFinished && event.result.ok && !event.result.output.empty()) {
                outputs_.emplace_back(event.box, event.result.output);
            }
        }
    }

    void draw(const RunBoard& board, bool last) {
        const auto boxes = board.boxes();
        const TerminalSize size = terminalSize(console_.outFd);
        // One column spare: a line that fills the last column makes some terminals wrap.
        const size_t columns = size.columns > 1 ? size.columns - 1 : 1;
        const std::vector<std::string> lines = table_.render(boxes, board.interruptions(), columns, last);
        // One row stays free: 24 rows take at most 23 lines, the last line included.
        if (!overflowing_ && lines.size() + 1 <= size.rows) {
            console_.out << drawer_.frame({}, lines) << std::flush;
            drawnOnce_ = true;
            return;
        }
        // Taller than the terminal: finished boxes are printed once, in the order they finish,
        // and only the boxes at work stay in the part that moves.
        overflowing_ = true;
        committed_.resize(boxes.size(), false);
        std::vector<std::string> done;
        std::vector<std::string> live;
        // With 24 rows, 21 boxes may move; the count of hidden boxes, the last line and a spare
        // row take the other three.
        const size_t room = size.rows > 3 ? size.rows - 3 : 1;
        size_t hidden = 0;
        for (size_t i = 0; i < boxes.size(); ++i) {
            if (boxes[i].state == BoxState::finished) {
                if (!committed_[i]) done.push_back(lines[i]);
                committed_[i] = true;
            } else if (!last && live.size() < room) {
                live.push_back(lines[i]);
            } else {
                ++hidden;
            }
        }
        if (hidden > 0) live.push_back(fittedTo("… 还有 " + std::to_string(hidden) + " 台没有显示", columns));
        live.push_back(lines.back());
        console_.out << drawer_.frame(done, live) << std::flush;
        drawnOnce_ = true;
    }

    Console& console_;
    LiveTable table_;
    InPlaceDrawer drawer_;
    bool drawnOnce_ = false;
    // Never reset: lines already printed for good would show up a second time if the whole table
    // came back.
    bool overflowing_ = false;
    // By box index: whether its line has been printed above the moving part.
    std::vector<bool> committed_;
    std::chrono::steady_clock::time_point lastDraw_;
    std::vector<std::pair<size_t, std::string>> outputs_;
};

}  // namespace

std::unique_ptr<RunReport> liveTableReport(Console& console) { return std::make_unique<LiveTableReport>(console); }

}  // namespace kestro::cli
