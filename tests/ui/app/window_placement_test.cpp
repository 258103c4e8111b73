// The window's place kept in the settings: what is read back, and how it is fitted to the screen
// found at the next start.
#include "ui/app/window_placement.h"

#include <gtest/gtest.h>

#include <optional>

namespace kestro::ui::app {
namespace {

// An entry is x, y, width and height. Negative positions are kept, as a screen can lie left of the
// main one, but a zero width, a missing or fifth number, or a space gives no rectangle at all.
TEST(WindowPlacementTest, SettingsEntriesReadBackOrNotAtAll) {
    const struct {
        const char* text;
        std::optional<QRect> rect;
    } cases[] = {
        {"10,20,1100,720", QRect(10, 20, 1100, 720)},
        {"-1920,0,800,600", QRect(-1920, 0, 800, 600)},
        {"10,20,0,720", std::nullopt},
        {"10,20,1100", std::nullopt},
        {"10,20,1100,720,5", std::nullopt},
        {"10, 20,1100,720", std::nullopt},
        {"a,b,c,d", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(WindowPlacement::parse(c.text), c.rect) << c.text;
    const QRect rect(-5, 7, 640, 480);
    EXPECT_EQ(WindowPlacement::parse(WindowPlacement::format(rect)), rect);
}

// The size is settled before the position: it is raised to the minimum and cut to the screen, then
// the window is moved inside. For the window at 1000,700 sized 800 by 500, the right edge would be
// 1800, so x becomes 1280 - 800 = 480 and y becomes 800 - 500 = 300. With nothing saved, 1100 by
// 720 is centred: (1280 - 1100) / 2 = 90 and (800 - 720) / 2 = 40.
TEST(WindowPlacementTest, TheWindowIsFittedToTheScreenItFinds) {
    const QRect screen(0, 0, 1280, 800);
    const QSize minimum(320, 480);
    const struct {
        const char* what;
        std::optional<QRect> saved;
        QRect placed;
    } cases[] = {
        {"first start: the default size in the middle", std::nullopt, QRect(90, 40, 1100, 720)},
        {"as it was left", QRect(30, 40, 900, 600), QRect(30, 40, 900, 600)},
        {"left on a screen that is gone", QRect(-1900, 100, 900, 600), QRect(0, 100, 900, 600)},
        {"larger than this screen", QRect(0, 0, 2560, 1440), QRect(0, 0, 1280, 800)},
        {"hanging off the bottom right", QRect(1000, 700, 800, 500), QRect(480, 300, 800, 500)},
        {"smaller than the window may be", QRect(10, 10, 100, 100), QRect(10, 10, 320, 480)},
    };
    for (const auto& c : cases) EXPECT_EQ(WindowPlacement::fit(c.saved, screen, minimum), c.placed) << c.what;
    // A small screen gets the default size cut to it.
    EXPECT_EQ(WindowPlacement::fit(std::nullopt, QRect(0, 0, 480, 900), minimum), QRect(0, 90, 480, 720));
}

}  // namespace
}  // namespace kestro::ui::app
