#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::tvbox {

// The entry names of a ZIP archive, read from its central directory. Only the end
// of the file and the directory are read, so a large package costs little memory. Nothing when the
// file cannot be read or is not a well-formed archive.
std::optional<std::vector<std::string>> zipEntryNames(const std::filesystem::path& file);

// The contents of one entry, stored or deflated, when it is there, well-formed and no larger than
// `maxSize` once inflated; nothing otherwise.
std::optional<std::string> zipEntry(const std::filesystem::path& file, std::string_view name, size_t maxSize);

}  // namespace kestro::tvbox
