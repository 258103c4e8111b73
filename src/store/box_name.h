#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::store {

// The model a box is listed under when it announced none.
inline constexpr std::string_view kFallbackBoxName = "Android TV";

// The name a box is saved under after a connection that learnt its model. A name the user gave is
// kept; a name that only stands in for one (empty, the address itself, or the fallback) gives way
// to the model. Without a usable model, the saved name stays, or the address when there is none.
inline std::string nameAfterConnecting(std::string_view host, const std::optional<std::string>& savedName,
                                       const std::optional<std::string>& model) {
    const bool placeholder = !savedName || savedName->empty() || *savedName == host || *savedName == kFallbackBoxName;
    if (placeholder && model && !model->empty()) return *model;
    if (savedName && !savedName->empty()) return *savedName;
    return std::string(host);
}

}  // namespace kestro::store
