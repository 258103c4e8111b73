#pragma once

#include <string>
#include <string_view>

namespace kestro::platform {

// `text` without the blanks (space, tab, line breaks, vertical tab, form feed) at either end.
std::string trimmed(std::string_view text);

}  // namespace kestro::platform
