/*
 * Turns a caught exception into display text by rethrowing it, with cancellation tested first so
 * its what() stays hidden.
 */
#include "platform/error_text.h"

#include "platform/tasks.h"

namespace kestro::platform {

std::string errorText(const std::exception_ptr& error) {
    if (isCancellation(error)) return "已取消";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知错误";
    }
}

}  // namespace kestro::platform
