#include "ui/device/picked_copies.h"

#include "platform/app_dirs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace kestro::ui::device {

namespace fs = std::filesystem;

namespace {

// The six characters that mkdtemp puts in place of "XXXXXX".
constexpr size_t kUniqueLength = 6;

bool isRunFolderName(const std::string& name, const std::string& prefix) {
    return name.size() == prefix.size() + kUniqueLength && name.compare(0, prefix.size(), prefix) == 0;
}

// A folder of a run that has ended: nobody holds its lock. Opened without following a link, so a
// link planted under a matching name is never taken for a folder.
bool isUnheld(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    const bool ours = ::fstat(fd, &info) == 0 && info.st_uid == ::getuid();
    const bool unheld = ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return unheld;
}

std::string tempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

struct Location {
    fs::path base;
    std::string prefix;
    bool ownsBase;
};

// Where the application keeps its copies: decided anew on each call, so that the folders set for a
// test or by the command line are the ones used.
Location pickedLocation() {
    if (auto data = platform::AppDirs::dataDir()) return {*data / "picked", "run-", true};
    return {tempFolder(), "kestro-picked-", false};
}

}  // namespace

PickedCopyFolder::PickedCopyFolder(fs::path base, std::string prefix) : base_(std::move(base)), prefix_(std::move(prefix)) {}

PickedCopyFolder::~PickedCopyFolder() {
    if (lockFd_ >= 0) ::close(lockFd_);
}

std::optional<fs::path> PickedCopyFolder::path() {
    std::lock_guard lock(mutex_);
    if (folder_) return folder_;
    if (!platform::createPrivateDirectory(base_)) return std::nullopt;
    std::string pattern = (base_ / (prefix_ + "XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) return std::nullopt;
    const fs::path made(name.data());
    // The lock says "this run is alive" for as long as the descriptor stays open.
    const int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (fd >= 0) ::close(fd);
        std::error_code ignored;
        fs::remove(made, ignored);
        return std::nullopt;
    }
    lockFd_ = fd;
    folder_ = made;
    return folder_;
}

void PickedCopyFolder::removeStale(const fs::path& base, const std::string& prefix, bool ownsBase) {
    std::error_code error;
    for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
        const fs::path entry = it->path();
        const auto status = it->symlink_status(error);
        if (error) break;
        if (fs::is_directory(status) && isRunFolderName(entry.filename().string(), prefix)) {
            if (isUnheld(entry)) fs::remove_all(entry, error);
        } else if (ownsBase && fs::is_regular_file(status)) {
            fs::remove(entry, error);
        }
        error.clear();
    }
}

PickedCopyFolder& pickedCopies() {
    // One folder per run; made where the folders pointed at when it was first needed.
    static std::mutex mutex;
    static std::unique_ptr<PickedCopyFolder> folder;
    std::lock_guard lock(mutex);
    if (!folder) {
        auto location = pickedLocation();
        folder = std::make_unique<PickedCopyFolder>(location.base, location.prefix);
    }
    return *folder;
}

void removeStalePickedCopies() {
    const auto location = pickedLocation();
    PickedCopyFolder::removeStale(location.base, location.prefix, location.ownsBase);
}

std::optional<fs::path> copyIntoPrivateCache(const fs::path& file, PickedContent content) {
    static std::atomic<unsigned> counter{0};
    auto folder = pickedCopies().path();
    if (!folder) return std::nullopt;
    // The folder is the run's own, so a number is enough to tell two copies of one name apart.
    const fs::path copy = *folder / (std::to_string(++counter) + "-" + file.filename().string());
    std::error_code error;
    if (content == PickedContent::nameOnly) {
        if (!std::ofstream(copy, std::ios::binary)) return std::nullopt;
    } else if (!fs::is_regular_file(file, error) || !fs::copy_file(file, copy, fs::copy_options::none, error)) {
        fs::remove(copy, error);
        return std::nullopt;
    }
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, error);
    return copy;
}

std::string pickedFileName(const fs::path& copy) {
    const std::string name = copy.filename().string();
    const size_t dash = name.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == name.size()) return name;
    for (size_t k = 0; k < dash; ++k)
        if (name[k] < '0' || name[k] > '9') return name;
    return name.substr(dash + 1);
}

}  // namespace kestro::ui::device
