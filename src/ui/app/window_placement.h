#pragma once

#include "platform/settings.h"

#include <QRect>
#include <QSize>

#include <optional>
#include <string>
#include <string_view>

class QWindow;

namespace kestro::ui::app {

// The window's size and place, kept in the settings when the application quits and given back
// when it starts, fitted to the screen it then finds.
struct WindowPlacement {
    // The settings entry: "x,y,width,height" in the desktop's logical pixels.
    static constexpr const char* kSettingsKey = "com.kestro.window.geometry";
    // The first start: room for the device list and a box side by side.
    static constexpr QSize kDefaultSize{1100, 720};

    // The rectangle of a settings entry; nothing when it is malformed or has no area.
    static std::optional<QRect> parse(std::string_view text);
    static std::string format(const QRect& rect);

    // Where the window goes on a screen whose free area is `available`: the saved rectangle, made
    // no smaller than `minimum` and no larger than the area and moved inside it; without one, the
    // default size (as far as the area allows) in the middle of the area.
    static QRect fit(const std::optional<QRect>& saved, const QRect& available, QSize minimum);

    // Places `window` as the settings say and from then on saves its place as the application quits.
    static void restoreAndKeep(QWindow& window, platform::Settings settings);
};

}  // namespace kestro::ui::app
