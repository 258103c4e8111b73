/*
 * Draws the progress table of a run on several boxes and keeps it in place on the terminal.
 * LiveTable turns the boxes into lines, one per box and a footer, without touching the terminal.
 * InPlaceDrawer wraps such lines in escape codes and remembers how many it drew, so that the next
 * frame starts on top of them.
 */
#include "cli/live_table.h"

#include "cli/box_text.h"

#include <algorithm>
#include <cmath>

namespace kestro::cli {

namespace {
std::string bar(std::optional<double> progress) {
    if (!progress) return std::string(LiveTable::kBarWidth + 7, ' ');
    double fraction = std::clamp(*progress, 0.0, 1.0);
    const auto filled = static_cast<size_t>(std::floor(fraction * LiveTable::kBarWidth));
    std::string number = std::to_string(static_cast<int>(std::floor(fraction * 100)));
    return "[" + std::string(filled, '#') + std::string(LiveTable::kBarWidth - filled, ' ') + "] " +
           std::string(3 - std::min<size_t>(3, number.size()), ' ') + number + "%";
}

std::string modelOf(const BoxView& box) { return box.model ? shownText(*box.model) : std::string(); }
}  // namespace

std::string LiveTable::boxLine(const BoxView& box, size_t nameWidth, size_t addressWidth, size_t columns) const {
    std::string line = padded(fittedTo(modelOf(box), nameWidth), nameWidth) + "  " + padded(box.address, addressWidth) +
                       "  " + bar(box.progress) + "  " + box.activity;
    // Cut to the terminal's width because a wrapped line would take two rows, and InPlaceDrawer
    // counts one row for each line.
    return fittedTo(line, columns);
}

std::string LiveTable::footer(const std::vector<BoxView>& boxes, int interruptions, size_t columns, bool over) const {
    size_t good = 0, bad = 0, busy = 0;
    for (const auto& box : boxes) {
        // The state is tested first, so a box that has not finished counts as busy even if it is
        // already marked failed or stopped.
        if (box.state != BoxState::finished) ++busy;
        else if (box.failed || box.stopped) ++bad;
        else ++good;
    }
    std::string line = "共 " + std::to_string(boxes.size()) + " 台：" + std::to_string(good) + " 台成功，" +
                       std::to_string(bad) + " 台没有完成，" + std::to_string(busy) + " 台进行中";
    if (!over && interruptions == 1) line += "；已按 Ctrl-C：不再开始新的步骤，进行中的做完为止（再按一次立即中断）";
    if (!over && interruptions >= 2) line += "；正在中断";
    return fittedTo(line, columns);
}

std::vector<std::string> LiveTable::render(const std::vector<BoxView>& boxes, int interruptions, size_t columns,
                                          bool over) const {
    size_t nameWidth = 0;
    size_t addressWidth = 0;
    for (const auto& box : boxes) {
        // Long model names are capped at kMaxNameWidth, but addresses keep their full width, since
        // they are what a person types to reach the box.
        nameWidth = std::max(nameWidth, std::min(kMaxNameWidth, displayWidth(modelOf(box))));
        addressWidth = std::max(addressWidth, displayWidth(box.address));
    }
    std::vector<std::string> lines;
    lines.reserve(boxes.size() + 1);
    for (const auto& box : boxes) lines.push_back(boxLine(box, nameWidth, addressWidth, columns));
    lines.push_back(footer(boxes, interruptions, columns, over));
    return lines;
}

// Writes `done` lines once, to stay above the table, then the `live` lines that the next call will
// overwrite. After 5 live lines, a frame of 2 done and 2 live moves up 5, writes 4 and clears what
// is left below.
std::string InPlaceDrawer::frame(const std::vector<std::string>& done, const std::vector<std::string>& live) {
    std::string out;
    // Back to the first line of the moving part; each line is cleared as it is written over.
    // (Clearing the whole screen below the cursor first would make tmux, whose cursor is then at
    // its top-left corner, keep every frame in its history.)
    if (liveLines_ > 0) out += "\r\x1b[" + std::to_string(liveLines_) + "A";
    for (const auto& line : done) out += "\x1b[2K" + line + "\n";
    for (const auto& line : live) out += "\x1b[2K" + line + "\n";
    // What is left of a taller frame before this one goes.
    if (done.size() + live.size() < liveLines_) out += "\x1b[J";
    // Counts the live lines alone, so the next frame moves up to just below the done ones and
    // leaves them standing.
    liveLines_ = live.size();
    return out;
}

}  // namespace kestro::cli
