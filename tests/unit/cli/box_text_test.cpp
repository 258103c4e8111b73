/*
 * Checks how text is measured in terminal columns, cut or padded to a width, and stripped of
 * control characters before it is shown.
 */
#include "cli/box_text.h"

#include <gtest/gtest.h>

namespace kestro::cli {
namespace {

TEST(BoxTextTest, ColumnsOfWhatATerminalShows) {
    const std::pair<std::string, size_t> cases[] = {
        {"", 0},          {"abc", 3},     {"客厅电视", 8},  {"ｔｖ", 4},  {"한국", 4},    {"😀", 2},
        {"e\u0301", 1},   {"a\u200Bb", 2}, {"…", 1},        {"\uFFFD", 1}, {"电视 TV", 7},
    };
    for (const auto& [text, columns] : cases) EXPECT_EQ(displayWidth(text), columns) << text;
}

TEST(BoxTextTest, FittingNeverSplitsACharacter) {
    // Two wide characters take 4 columns and a third would need 6, so the result is 4 columns
    // wide, one less than asked for.
    EXPECT_EQ(fittedTo("客厅电视", 5), "客厅");
    EXPECT_EQ(fittedTo("客厅电视", 8), "客厅电视");
    EXPECT_EQ(fittedTo("ab客", 3), "ab");
    EXPECT_EQ(fittedTo("abc", 0), "");
    EXPECT_EQ(padded("电视", 6), "电视  ");
    // Padding does not cut: text wider than the column comes back whole.
    EXPECT_EQ(padded("客厅电视", 4), "客厅电视");
}

// A name a box chose: escapes and reordering marks show as U+FFFD, not as what they would do.
TEST(BoxTextTest, ABoxTextCannotDriveTheTerminal) {
    EXPECT_EQ(shownText("\x1b]0;title\a\x1b[2J电视\u202E"), "\uFFFD]0;title\uFFFD\uFFFD[2J电视\uFFFD");
    // The default limit is 64 characters, with the ellipsis added on top.
    EXPECT_EQ(shownText(std::string(70, 'x')), std::string(64, 'x') + "…");
    EXPECT_EQ(shownText(std::string(70, 'x'), kShownLineCharacters), std::string(70, 'x'));
    EXPECT_EQ(shownText("two\nlines"), "two lines");
}

}  // namespace
}  // namespace kestro::cli
