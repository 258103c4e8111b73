#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace kestro::ui::device {

// The folder where one run of the application keeps its private copies of picked files, until the
// installation deletes them. Every run gets a folder of its own, made with mkdtemp inside `base`
// (so its name cannot be guessed beforehand) and readable by the owner alone, and holds an advisory
// lock on it for as long as the run lasts. A folder that nobody holds locked belongs to a run that
// ended, crashed or was killed: its copies are stale, and removeStale() takes them away.
class PickedCopyFolder {
public:
    // Nothing is created yet; path() makes the folder on first use.
    PickedCopyFolder(std::filesystem::path base, std::string prefix);
    ~PickedCopyFolder();
    PickedCopyFolder(const PickedCopyFolder&) = delete;
    PickedCopyFolder& operator=(const PickedCopyFolder&) = delete;

    // The run's folder, made (with `base`) when first asked for; nothing when it cannot be made.
    std::optional<std::filesystem::path> path();

    // Removes the folders named `prefix` + six characters in `base` that belong to this user and
    // that no run holds locked, and the loose files that older versions left directly in `base`
    // when `base` is a folder of the application's own (`ownsBase`). Never follows a symbolic link.
    static void removeStale(const std::filesystem::path& base, const std::string& prefix, bool ownsBase);

private:
    std::filesystem::path base_;
    std::string prefix_;
    // Copies are made on worker threads; the first one makes the folder.
    std::mutex mutex_;
    std::optional<std::filesystem::path> folder_;
    int lockFd_ = -1;
};

// The application's folder of picked copies: "picked/run-XXXXXX" in its data folder, or
// "kestro-picked-XXXXXX" in the temporary folder when there is no data folder.
PickedCopyFolder& pickedCopies();

// Removes the stale copies of earlier runs (see PickedCopyFolder). The application calls it once
// at start-up.
void removeStalePickedCopies();

// Copies `file` into pickedCopies() under a new unique name that keeps the file's own name at its
// end. The copy is readable by the owner alone. Nothing on failure (and no partial copy left
// behind).
// With PickedContent::nameOnly the "copy" is an empty file that stands for a picked file whose
// bytes are of no use (one that is no APK): it keeps the file's name and its place in the order.
enum class PickedContent { copied, nameOnly };
std::optional<std::filesystem::path> copyIntoPrivateCache(const std::filesystem::path& file,
                                                          PickedContent content = PickedContent::copied);

// The name of the file that `copy` was made from, as the person picked it: the copy's own name
// without the number that copyIntoPrivateCache() put before it. Any other name is returned whole.
std::string pickedFileName(const std::filesystem::path& copy);

}  // namespace kestro::ui::device
