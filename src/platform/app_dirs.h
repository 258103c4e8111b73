#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestro::platform {

// Where the app keeps its state: the config folder holds the settings file, the data folder the
// client key. KESTRO_CONFIG_DIR and KESTRO_DATA_DIR override the XDG locations (tests and several
// profiles on one machine use them); setOverride() does the same from code.
struct AppDirs {
    static std::filesystem::path configDir();
    // Absent when neither an override, XDG_DATA_HOME nor HOME says where it is.
    static std::optional<std::filesystem::path> dataDir();
    static void setOverride(std::optional<std::filesystem::path> config, std::optional<std::filesystem::path> data);
};

// Creates a folder (and its parents) readable by the owner alone. An existing folder keeps its mode.
bool createPrivateDirectory(const std::filesystem::path& dir);

// Writes a whole file atomically (temporary file, fsync, rename) with mode 0600. Returns false on
// any failure, leaving the old file, if any, untouched.
bool writeFileAtomically(const std::filesystem::path& file, const void* data, size_t size);

std::optional<std::string> readWholeFile(const std::filesystem::path& file);

}  // namespace kestro::platform
