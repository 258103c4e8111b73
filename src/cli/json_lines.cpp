/*
 * Creates JSON lines with a fixed set of keys and writes them as text.
 */
#include "cli/json_lines.h"

namespace kestro::cli {

nlohmann::ordered_json jsonLine(std::string_view type) {
    nlohmann::ordered_json line;
    // Inserting every key first fixes the order; later assignments keep each key's place.
    for (const auto key : kJsonLineKeys) line[std::string(key)] = nullptr;
    line["type"] = std::string(type);
    return line;
}

std::string jsonLineText(const nlohmann::ordered_json& line) {
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kestro::cli
