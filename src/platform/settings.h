#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::platform {

// The app's key-value store: strings and byte values kept apart, in one JSON file
// ({"strings":{…},"data":{key: Base64}}) of mode 0600 in a 0700 folder. Every change re-reads
// the file and replaces it atomically under an advisory lock, so the app and the command line can
// share it without losing each other's writes. A missing or unreadable file reads as empty.
class Settings {
public:
    explicit Settings(std::filesystem::path file);

    // The store in the config folder (see AppDirs); a new object per call site is fine, they share the file.
    static Settings standard();

    std::optional<std::string> string(std::string_view key) const;
    void setString(std::string_view key, std::string_view value);

    std::optional<std::vector<uint8_t>> data(std::string_view key) const;
    void setData(std::string_view key, const std::vector<uint8_t>& value);

    // Removes the key from both kinds.
    void remove(std::string_view key);

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};

}  // namespace kestro::platform
