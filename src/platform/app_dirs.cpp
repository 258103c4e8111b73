#include "platform/app_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>

namespace kestro::platform {
namespace fs = std::filesystem;

namespace {
std::mutex overrideMutex;
std::optional<fs::path> configOverride;
std::optional<fs::path> dataOverride;

std::optional<fs::path> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return fs::path(value);
}
}  // namespace

fs::path AppDirs::configDir() {
    {
        std::lock_guard lock(overrideMutex);
        if (configOverride) return *configOverride;
    }
    if (auto dir = env("KESTRO_CONFIG_DIR")) return *dir;
    if (auto xdg = env("XDG_CONFIG_HOME")) return *xdg / "kestro";
    if (auto home = env("HOME")) return *home / ".config" / "kestro";
    throw NoHomeError();
}

std::optional<fs::path> AppDirs::dataDir() {
    {
        std::lock_guard lock(overrideMutex);
        if (dataOverride) return dataOverride->empty() ? std::nullopt : dataOverride;
    }
    if (auto dir = env("KESTRO_DATA_DIR")) return *dir;
    if (auto xdg = env("XDG_DATA_HOME")) return *xdg / "kestro";
    if (auto home = env("HOME")) return *home / ".local" / "share" / "kestro";
    throw NoHomeError();
}

void AppDirs::setOverride(std::optional<fs::path> config, std::optional<fs::path> data) {
    std::lock_guard lock(overrideMutex);
    configOverride = std::move(config);
    dataOverride = std::move(data);
}

namespace {
// An existing folder that is fit to hold private files: ours, a real folder, closed to others.
bool isOurPrivateFolder(const fs::path& dir) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
    if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

bool createFolders(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    if (dir.has_parent_path() && dir.parent_path() != dir) createFolders(dir.parent_path());
    return ::mkdir(dir.c_str(), 0700) == 0 || fs::is_directory(dir, ec);
}
}  // namespace

bool createPrivateDirectory(const fs::path& dir) {
    // The folders above it are the user's own business; only the last one holds our files.
    if (dir.has_parent_path() && dir.parent_path() != dir && !createFolders(dir.parent_path())) return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return isOurPrivateFolder(dir);
}

bool writeFileAtomically(const fs::path& file, const void* data, size_t size) {
    if (file.has_parent_path() && !createPrivateDirectory(file.parent_path())) return false;
    std::random_device random;
    fs::path temp = file;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const char* bytes = static_cast<const char*>(data);
    size_t written = 0;
    bool ok = true;
    while (written < size) {
        ssize_t n = ::write(fd, bytes + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        written += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(temp.c_str(), file.c_str()) == 0) return true;
    ::unlink(temp.c_str());
    return false;
}

std::optional<std::string> readWholeFile(const fs::path& file, int* errorNumber) {
    auto fail = [errorNumber](int error) -> std::optional<std::string> {
        if (errorNumber) *errorNumber = error;
        return std::nullopt;
    };
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    std::string content;
    char block[65536];
    for (;;) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return fail(error);
        }
        if (n == 0) break;
        content.append(block, static_cast<size_t>(n));
    }
    ::close(fd);
    if (errorNumber) *errorNumber = 0;
    return content;
}

}  // namespace kestro::platform
