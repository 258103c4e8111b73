#pragma once

#include "cli/run_board.h"

#include <cstddef>
#include <string>
#include <vector>

namespace kestro::cli {

// The lines of the live table, without the terminal's control sequences: one per box (model,
// address, progress bar and how it is doing) and a last line that counts, each cut to `columns`.
class LiveTable {
public:
    // Column widths come from every box, so that lines do not shift as boxes connect. `over`: the
    // last frame, whose last line no longer tells what Ctrl-C would do.
    std::vector<std::string> render(const std::vector<BoxView>& boxes, int interruptions, size_t columns,
                                    bool over = false) const;
    std::string boxLine(const BoxView& box, size_t nameWidth, size_t addressWidth, size_t columns) const;
    std::string footer(const std::vector<BoxView>& boxes, int interruptions, size_t columns, bool over) const;

    static constexpr size_t kMaxNameWidth = 20;
    static constexpr size_t kBarWidth = 16;
};

// Draws a table of lines in place on a terminal: each frame replaces the one before it. When the
// table is taller than the terminal, boxes that are done leave the moving part for good (printed
// once above it) and the moving part shows the boxes still at work.
class InPlaceDrawer {
public:
    // The text that replaces the last frame with this one: `done` lines are printed for good,
    // `live` lines make up the new moving part.
    std::string frame(const std::vector<std::string>& done, const std::vector<std::string>& live);

private:
    size_t liveLines_ = 0;
};

}  // namespace kestro::cli
