/*
 * Checks the three stages of showing a run over several boxes: rendering their states as aligned
 * lines, redrawing those lines in place, and summing up at the end with an exit status. The tests
 * fill BoxView values by hand and compare the resulting text exactly, escape sequences and padding
 * included. The drawer remembers its previous frame, so its expectations hold just in the order in
 * which they are written.
 */
#include "cli/live_table.h"

#include "cli/box_text.h"
#include "cli/run_report.h"

#include <gtest/gtest.h>

namespace kestro::cli {
namespace {

// Sets what the table shows and leaves the outcome fields (succeeded, failed, stopped,
// firstFailure) at their defaults; tests set those afterwards where they matter.
BoxView box(std::string address, std::optional<std::string> model, BoxState state, std::string activity,
            std::optional<double> progress = std::nullopt) {
    BoxView view;
    view.address = std::move(address);
    view.model = std::move(model);
    view.state = state;
    view.activity = std::move(activity);
    view.progress = progress;
    return view;
}

TEST(LiveTableTest, OneAlignedLinePerBoxAndACount) {
    std::vector<BoxView> boxes{
        box("127.0.0.2:5555", "客厅电视", BoxState::working, "正在上传 a.apk", 0.5),
        box("127.0.0.10:5555", "\x1b[2J超长的名字超长的名字超长的名字", BoxState::finished, "安装成功：Success"),
        box("127.0.0.3:5555", std::nullopt, BoxState::connecting, "正在连接…"),
    };
    boxes[1].succeeded = 1;
    // The name column is 20 columns wide with 2 spaces after it: the long name is cut after 1 + 3
    // + 8 * 2 = 20 columns, and a box without a model leaves all 22 blank. Progress 0.5 fills 8 of
    // the bar's 16 cells.
    const auto lines = LiveTable().render(boxes, 0, 200);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "客厅电视              127.0.0.2:5555   [########        ]  50%  正在上传 a.apk");
    EXPECT_EQ(lines[1], "\uFFFD[2J超长的名字超长的  127.0.0.10:5555                           安装成功：Success");
    EXPECT_EQ(lines[2], "                      127.0.0.3:5555                            正在连接…");
    EXPECT_EQ(lines[3], "共 3 台：1 台成功，0 台没有完成，2 台进行中");

    // A narrow terminal cuts lines (never a character in half) instead of letting them wrap.
    for (const auto& line : LiveTable().render(boxes, 1, 30)) EXPECT_LE(displayWidth(line), 30u) << line;
    EXPECT_NE(LiveTable().render(boxes, 1, 300).back().find("再按一次立即中断"), std::string::npos);
    EXPECT_EQ(LiveTable().render(boxes, 1, 300, /*over=*/true).back(), lines[3]);
}

TEST(LiveTableTest, EachFrameReplacesTheMovingPartOfTheOneBefore) {
    InPlaceDrawer drawer;
    EXPECT_EQ(drawer.frame({}, {"a", "b", "c"}), "\x1b[2Ka\n\x1b[2Kb\n\x1b[2Kc\n");
    EXPECT_EQ(drawer.frame({}, {"a", "B", "c"}), "\r\x1b[3A\x1b[2Ka\n\x1b[2KB\n\x1b[2Kc\n");
    // Lines printed for good leave the moving part, which shrinks to what is still at work; what
    // is left of the taller frame below is cleared.
    EXPECT_EQ(drawer.frame({"a done"}, {"c"}), "\r\x1b[3A\x1b[2Ka done\n\x1b[2Kc\n\x1b[J");
    // Moves up one line, not two: the frame before left "c" as its moving part, and "a done" above
    // it must stay on screen.
    EXPECT_EQ(drawer.frame({}, {"c!"}), "\r\x1b[1A\x1b[2Kc!\n");
}

TEST(RunSummaryTest, NamesEveryBoxThatDidNotSucceed) {
    std::vector<BoxView> boxes{
        box("127.0.0.2:5555", "客厅电视", BoxState::finished, "安装成功：Success"),
        box("127.0.0.3:5555", std::nullopt, BoxState::finished, "连接失败：Connection refused"),
        box("127.0.0.4:5555", "书房", BoxState::finished, "已停止：按了 Ctrl-C，0/1 步做完"),
    };
    // No box has its failed or stopped flag set, so this counts as success even though two
    // activity texts speak of failure: the flags decide, not the text.
    EXPECT_EQ(exitStatusOf(boxes, 0), 0);
    EXPECT_EQ(summarize(boxes, 0).success, "全部完成：3 台设备都成功了");

    boxes[1].failed = true;
    EXPECT_EQ(exitStatusOf(boxes, 0), 1);
    boxes[0].failed = true;
    boxes[0].activity = "安装失败：Failure [INSTALL_FAILED_OLDER_SDK]";
    boxes[0].firstFailure = StepResult{};
    boxes[0].firstFailure->hint = "盒子的 Android 版本太旧，装不了这个应用";
    EXPECT_EQ(summarize(boxes, 0).failures,
              (std::vector<std::string>{"1 台成功，2 台没有完成：", "  客厅电视（127.0.0.2:5555）：安装失败：Failure [INSTALL_FAILED_OLDER_SDK]",
                                        "    提示：盒子的 Android 版本太旧，装不了这个应用",
                                        "  127.0.0.3:5555：连接失败：Connection refused"}));
    // Replacing the whole view also clears its failed flag and hint; the second box keeps its
    // failure from above.
    boxes[0] = box("127.0.0.2:5555", "客厅电视", BoxState::finished, "安装成功：Success");
    boxes[2].stopped = true;
    // 130 is the shell convention for a run ended by Ctrl-C, 128 plus signal number 2, and it
    // takes precedence over the 1 for failed boxes.
    EXPECT_EQ(exitStatusOf(boxes, 1), 130);
    const RunSummary summary = summarize(boxes, 1);
    EXPECT_EQ(summary.success, "");
    EXPECT_EQ(summary.failures, (std::vector<std::string>{"已中断（Ctrl-C）：1 台成功，2 台没有完成：",
                                                          "  127.0.0.3:5555：连接失败：Connection refused",
                                                          "  书房（127.0.0.4:5555）：已停止：按了 Ctrl-C，0/1 步做完"}));
}

}  // namespace
}  // namespace kestro::cli
