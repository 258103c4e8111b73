/*
 * Copies a string without the blanks at its ends.
 */
#include "platform/text.h"

namespace kestro::platform {

std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    // Empty or all blank; past this line a last non-blank is certain to exist.
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

}  // namespace kestro::platform
