#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestro::platform {

// Nothing says where the app's state belongs: no HOME, no XDG folders, no folders of our own.
// State in whatever folder a command happens to run in would be state nobody finds again, and a
// client key left lying there, so the app refuses to run instead.
class NoHomeError : public std::runtime_error {
public:
    NoHomeError()
        : std::runtime_error("不知道把设置和密钥放在哪里：没有设置 HOME。请设置 HOME，或用 KESTRO_CONFIG_DIR 和 "
                             "KESTRO_DATA_DIR 指定文件夹") {}
};

// Where the app keeps its state: the config folder holds the settings file, the data folder the
// client key. KESTRO_CONFIG_DIR and KESTRO_DATA_DIR override the XDG locations (tests and several
// profiles on one machine use them); setOverride() does the same from code. Both throw NoHomeError
// when nothing says where they are.
struct AppDirs {
    static std::filesystem::path configDir();
    // Absent only when an override says there is none (an empty path).
    static std::optional<std::filesystem::path> dataDir();
    static void setOverride(std::optional<std::filesystem::path> config, std::optional<std::filesystem::path> data);
};

// Creates a folder (and its parents) readable by the owner alone. An existing folder must be a
// folder of ours, not a symbolic link: anything else is refused (false), since another user could
// then read or swap what we put there; one of ours that others may read is closed to them.
bool createPrivateDirectory(const std::filesystem::path& dir);

// Writes a whole file atomically (temporary file, fsync, rename) with mode 0600. Returns false on
// any failure, leaving the old file, if any, untouched.
bool writeFileAtomically(const std::filesystem::path& file, const void* data, size_t size);

// The whole file, or nothing; `errorNumber`, when given, says why (ENOENT for a missing file, 0
// after a read that worked).
std::optional<std::string> readWholeFile(const std::filesystem::path& file, int* errorNumber = nullptr);

}  // namespace kestro::platform
