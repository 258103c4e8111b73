#pragma once

#include <exception>
#include <string>

namespace kestro::platform {

// The text a person is shown for a failure. Every error of this system carries its own
// user-facing text as what() (ADBError, ADBKeyError, ApkError, …); a cancellation says "已取消",
// and anything that is not a std::exception "未知错误".
std::string errorText(const std::exception_ptr& error);

}  // namespace kestro::platform
