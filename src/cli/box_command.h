#pragma once

#include "cli/box_run.h"
#include "cli/cli.h"
#include "platform/runtime.h"

namespace kestro::cli {

enum class ReportStyle { singleBox, liveTable, plainLines, jsonLines };

// Runs the plan's steps on its boxes (BoxRun) and shows them in the given style on this thread
// until every box is done; returns the exit status (exitStatusOf()).
int runOnBoxes(platform::Runtime& runtime, Console& console, BoxRun::Plan plan, ReportStyle style);

}  // namespace kestro::cli
