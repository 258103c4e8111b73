#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// A folder or file of the saved state that cannot be used, read or written. what() is the whole
// text for a person, naming the path and the reason; a failed write starts with "保存失败：".
class SavedStateError : public std::runtime_error {
public:
    enum class Kind {
        saveFailed,     // writing, syncing or renaming failed; the old file is untouched
        folderRefused,  // the folder is not a private folder of ours
        readFailed,     // the file is there but could not be read
        notRegularFile, // a link, a pipe, a device or a folder where a file belongs
        tooLarge,       // bigger than anything we write; not read at all
    };
    SavedStateError(Kind kind, std::filesystem::path path, int errorNumber, const std::string& text)
        : std::runtime_error(text), kind_(kind), path_(std::move(path)), errorNumber_(errorNumber) {}

    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }
    // errno of the failing call; 0 when no call failed (a refusal).
    int errorNumber() const { return errorNumber_; }

private:
    Kind kind_;
    std::filesystem::path path_;
    int errorNumber_;
};

// A short Chinese reason for a failed file operation (ENOSPC, EROFS, EACCES, …).
std::string fileErrorReason(int errorNumber);

// Makes `dir` a folder fit for private files or throws SavedStateError (folderRefused, or
// saveFailed when it cannot be made). A missing folder is made with its missing parents, mode
// 0700. An existing one must be ours: a real folder of ours that others may open is closed to
// them; a symbolic link (as dotfile managers make them) is followed only to a folder of ours that
// is already closed to others, since we may not change what the link's owner set up.
void ensurePrivateDirectory(const std::filesystem::path& dir);

// The check of ensurePrivateDirectory() without making or changing anything, for reading: false
// when the folder is missing, throws SavedStateError (folderRefused) when it is not ours.
bool checkPrivateDirectory(const std::filesystem::path& dir);

// ensurePrivateDirectory() that answers false instead of throwing.
bool createPrivateDirectory(const std::filesystem::path& dir);

// Replaces `file` with `bytes` so that a reader sees the old file or the new one, never a part:
// a temporary file in the same folder (mode 0600), fsync, rename over the file, fsync of the
// folder. The folder must exist. Throws SavedStateError (saveFailed) naming the file and the
// reason; on failure the old file, if any, is untouched and no temporary file is left.
void replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes);

// ensurePrivateDirectory() on the file's folder and replaceFileAtomically(), answering false on
// any failure.
bool writeFileAtomically(const std::filesystem::path& file, const void* data, size_t size);

// The whole file, or nothing; `errorNumber`, when given, says why (ENOENT for a missing file, 0
// after a read that worked).
std::optional<std::string> readWholeFile(const std::filesystem::path& file, int* errorNumber = nullptr);

}  // namespace kestro::platform
