/*
 * Turns the boxes' closing views into an exit status, a summary and names for people. Status and
 * summary use the same test of success, so they cannot disagree.
 */
#include "cli/box_text.h"
#include "cli/run_report.h"

namespace kestro::cli {

namespace {
// A box still at work passes too, so ask only once the run is over.
bool succeeded(const BoxView& box) { return !box.failed && !box.stopped; }
}  // namespace

// Ctrl-C alone does not give 130: if every box still succeeded, the status is 0.
int exitStatusOf(const std::vector<BoxView>& boxes, int interruptions) {
    for (const auto& box : boxes) {
        if (!succeeded(box)) return interruptions > 0 ? 130 : 1;
    }
    return 0;
}

std::string boxName(const BoxView& box) {
    const std::string model = box.model ? shownText(*box.model) : std::string();
    return model.empty() ? box.address : model + "（" + box.address + "）";
}

RunSummary summarize(const std::vector<BoxView>& boxes, int interruptions) {
    RunSummary summary;
    size_t good = 0;
    for (const auto& box : boxes) good += succeeded(box) ? 1 : 0;
    if (good == boxes.size()) {
        summary.success = boxes.size() == 1 ? "完成" : "全部完成：" + std::to_string(boxes.size()) + " 台设备都成功了";
        return summary;
    }
    std::string head = std::to_string(good) + " 台成功，" + std::to_string(boxes.size() - good) + " 台没有完成";
    if (interruptions > 0) head = "已中断（Ctrl-C）：" + head;
    summary.failures.push_back(head + "：");
    for (const auto& box : boxes) {
        if (succeeded(box)) continue;
        // The reason is the closing line that boxDone() left in the view.
        summary.failures.push_back("  " + boxName(box) + "：" + box.activity);
        if (box.firstFailure && box.firstFailure->hint) summary.failures.push_back("    提示：" + *box.firstFailure->hint);
    }
    return summary;
}

}  // namespace kestro::cli
