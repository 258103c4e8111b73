/*
 * Picks the largest unit that fits at least once and lets integer division drop the rest.
 */
#include "ui/app/relative_time.h"

namespace kestro::ui::app {

QString relativeTimeText(std::chrono::system_clock::time_point then, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    if (then > now) return QStringLiteral("刚刚");
    const auto seconds = duration_cast<std::chrono::seconds>(now - then).count();
    if (seconds < 60) return QStringLiteral("%1 秒前").arg(seconds);
    // Rounds down: 119 seconds give 1 minute, 3599 give 59; 3600 moves on to hours.
    if (seconds < 3600) return QStringLiteral("%1 分钟前").arg(seconds / 60);
    if (seconds < 86400) return QStringLiteral("%1 小时前").arg(seconds / 3600);
    return QStringLiteral("%1 天前").arg(seconds / 86400);
}

}  // namespace kestro::ui::app
