#pragma once

#include "cli/cli.h"
#include "cli/run_board.h"

#include <memory>
#include <string>
#include <vector>

namespace kestro::cli {

// How a command on boxes shows what happens. Called on the command's thread only.
class RunReport {
public:
    virtual ~RunReport() = default;
    // What changed; called at least every tenth of a second while the boxes work.
    virtual void show(const RunBoard::Changes& changes, const RunBoard& board) = 0;
    // Once every box is done.
    virtual void finish(const RunBoard& board) = 0;
};

// One box, as the command always showed it: each step's result on its own line (successes on
// standard output, failures and hints on standard error), a progress bar on a terminal, a shell
// command's output as it comes.
std::unique_ptr<RunReport> singleBoxReport(Console& console);
// A table on a terminal with one line per box (model, address, progress bar, how it is doing),
// redrawn in place, and a summary below it.
std::unique_ptr<RunReport> liveTableReport(Console& console);
// Where the cursor cannot move (a pipe, a file, TERM=dumb): a line for each step of each box as
// it ends, and the summary.
std::unique_ptr<RunReport> plainLinesReport(Console& console);
// One JSON object per line for each box and step as it ends, and one for the summary; failures are
// also summed up on standard error.
std::unique_ptr<RunReport> jsonLinesReport(Console& console);

// What a person is told on standard error when Ctrl-C is pressed the first and the second time
// (the live table says it in its last line instead).
inline constexpr const char* kStoppingText = "正在停止：进行中的步骤做完就结束，后面的不再开始（再按一次 Ctrl-C 立即中断）";
inline constexpr const char* kCuttingShortText = "正在中断…";
// Which of those texts a report owes after `interruptions` presses, of which it has told `shown`:
// nothing when it is up to date; otherwise the text, and `shown` counts the presses as told.
inline const char* untoldInterruptionText(int interruptions, int& shown) {
    if (interruptions <= shown) return nullptr;
    shown = interruptions;
    return interruptions == 1 ? kStoppingText : kCuttingShortText;
}

// The exit status of a command on boxes: 0 when every step on every box succeeded, 130 when some
// did not because of Ctrl-C, 1 otherwise.
int exitStatusOf(const std::vector<BoxView>& boxes, int interruptions);

// The summary below a table or beside JSON: one line when every box succeeded (for standard
// output); otherwise a line that counts the boxes and one line for each box that did not succeed,
// naming it and saying why, with the hint for an install failure on a line of its own (for
// standard error).
struct RunSummary {
    std::string success;
    std::vector<std::string> failures;
};
RunSummary summarize(const std::vector<BoxView>& boxes, int interruptions);

// How a box is named for a person: its model (made harmless) and its address.
std::string boxName(const BoxView& box);

}  // namespace kestro::cli
