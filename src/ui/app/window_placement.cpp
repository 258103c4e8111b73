/*
 * Carries a window's rectangle from one run to the next as a text setting. restoreAndKeep() reads
 * it through parse(), lets fit() adapt it to the current screen, and leaves a handler that writes
 * the geometry back through format() at quit. An entry that parse() rejects counts as none, so the
 * default size applies.
 */
#include "ui/app/window_placement.h"

#include <QCoreApplication>
#include <QPointer>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <charconv>
#include <vector>

namespace kestro::ui::app {

std::optional<QRect> WindowPlacement::parse(std::string_view text) {
    std::vector<int> numbers;
    size_t start = 0;
    // The <= lets an empty last field be seen: "1,2,3," comes round with start at 6, the text's
    // size, and fails for want of a number, as an empty text does.
    while (start <= text.size()) {
        const size_t end = std::min(text.find(',', start), text.size());
        int value = 0;
        const auto [next, error] = std::from_chars(text.data() + start, text.data() + end, value);
        if (error != std::errc() || next != text.data() + end) return std::nullopt;
        numbers.push_back(value);
        start = end + 1;
    }
    if (numbers.size() != 4 || numbers[2] <= 0 || numbers[3] <= 0) return std::nullopt;
    return QRect(numbers[0], numbers[1], numbers[2], numbers[3]);
}

std::string WindowPlacement::format(const QRect& rect) {
    return std::to_string(rect.x()) + "," + std::to_string(rect.y()) + "," + std::to_string(rect.width()) + "," +
           std::to_string(rect.height());
}

QRect WindowPlacement::fit(const std::optional<QRect>& saved, const QRect& available, QSize minimum) {
    QSize size = saved ? saved->size() : kDefaultSize;
    // The area's bound comes last and so wins over the minimum; it also keeps the lower limit of
    // each clamp below from passing the upper one.
    size = size.expandedTo(minimum).boundedTo(available.size());
    QRect placed(saved ? saved->topLeft() : QPoint(), size);
    if (!saved) placed.moveCenter(available.center());
    // A window saved on a screen that is gone, or larger then, comes back whole onto this one.
    placed.moveLeft(std::clamp(placed.left(), available.left(), available.right() + 1 - placed.width()));
    // QRect's bottom() is top + height - 1, hence the + 1: an area 1000 high from 0 holds a 720
    // high window's top between 0 and 280.
    placed.moveTop(std::clamp(placed.top(), available.top(), available.bottom() + 1 - placed.height()));
    return placed;
}

void WindowPlacement::restoreAndKeep(QWindow& window, platform::Settings settings) {
    std::optional<QRect> saved;
    if (auto text = settings.string(kSettingsKey)) saved = parse(*text);
    const QScreen* screen = window.screen();
    if (screen) window.setGeometry(fit(saved, screen->availableGeometry(), window.minimumSize()));
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &window,
                     [window = QPointer<QWindow>(&window), settings]() mutable {
                         if (window) settings.setString(kSettingsKey, format(window->geometry()));
                     });
}

}  // namespace kestro::ui::app
