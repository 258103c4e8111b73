#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestro::tvbox {

// The entry names of a ZIP archive, read from its central directory. Only the end
// of the file and the directory are read, so a large package costs little memory. Nothing when the
// file cannot be read or is not a well-formed archive.
std::optional<std::vector<std::string>> zipEntryNames(const std::filesystem::path& file);

}  // namespace kestro::tvbox
