#pragma once

#include <QString>

#include <chrono>

namespace kestro::ui::app {

// How long ago a device was last connected, as the device rows show it and keep updating: whole
// seconds under a minute, then whole minutes, hours and days ("5 秒前", "3 分钟前", "2 小时前",
// "4 天前"). A time in the future (a clock that was set back) reads "刚刚".
QString relativeTimeText(std::chrono::system_clock::time_point then, std::chrono::system_clock::time_point now);

}  // namespace kestro::ui::app
