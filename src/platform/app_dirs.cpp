/*
 * Finds the settings and data folders, keeps them private to the user, and reads and replaces
 * files. A folder lookup tries the override first, then environment variables, and throws
 * NoHomeError when none of them gives a place. A save checks or creates the private folder, writes
 * a temporary file beside the target, renames it over the target and syncs the folder. Failures on
 * that path travel as SavedStateError, which the functions returning bool turn into false. The
 * overrides are the only state shared between calls, and a mutex guards them.
 */
#include "platform/app_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <random>

namespace kestro::platform {
namespace fs = std::filesystem;

namespace {
std::mutex overrideMutex;
std::optional<fs::path> configOverride;
std::optional<fs::path> dataOverride;

// A variable set to the empty string counts as unset, so lookups go on to their next choice
// instead of building a relative path from nothing.
std::optional<fs::path> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return fs::path(value);
}

// The XDG base directories must be absolute; a relative one is invalid and ignored, as if unset
// (it would put the key into whatever folder a command runs in).
std::optional<fs::path> xdgEnv(const char* name) {
    auto value = env(name);
    if (value && !value->is_absolute()) return std::nullopt;
    return value;
}
}  // namespace

fs::path AppDirs::configDir() {
    {
        std::lock_guard lock(overrideMutex);
        if (configOverride) return *configOverride;
    }
    // This folder is used exactly as given: no "kestro" is appended and a relative path is
    // accepted, unlike the XDG variable below.
    if (auto dir = env("KESTRO_CONFIG_DIR")) return *dir;
    if (auto xdg = xdgEnv("XDG_CONFIG_HOME")) return *xdg / "kestro";
    if (auto home = env("HOME")) return *home / ".config" / "kestro";
    throw NoHomeError();
}

std::optional<fs::path> AppDirs::dataDir() {
    {
        std::lock_guard lock(overrideMutex);
        // An override holding an empty path means "no data folder" and yields nullopt, whereas an
        // absent override falls through to the environment.
        if (dataOverride) return dataOverride->empty() ? std::nullopt : dataOverride;
    }
    if (auto dir = env("KESTRO_DATA_DIR")) return *dir;
    if (auto xdg = xdgEnv("XDG_DATA_HOME")) return *xdg / "kestro";
    if (auto home = env("HOME")) return *home / ".local" / "share" / "kestro";
    throw NoHomeError();
}

// Replaces both overrides under one lock; passing nullopt for either removes it and brings the
// environment lookup back.
void AppDirs::setOverride(std::optional<fs::path> config, std::optional<fs::path> data) {
    std::lock_guard lock(overrideMutex);
    configOverride = std::move(config);
    dataOverride = std::move(data);
}

std::string fileErrorReason(int errorNumber) {
    switch (errorNumber) {
        case ENOSPC: return "磁盘空间不足";
        case EDQUOT: return "超出了磁盘配额";
        case EROFS: return "文件系统是只读的";
        case EACCES:
        case EPERM: return "没有权限";
        case ENOENT: return "文件夹不存在";
        case ENOTDIR: return "路径中有一段不是文件夹";
        case ELOOP: return "是符号链接";
        case EIO: return "读写出错（EIO）";
        case ENAMETOOLONG: return "路径太长";
        default: return std::string(std::strerror(errorNumber)) + "（errno " + std::to_string(errorNumber) + "）";
    }
}

namespace {
[[noreturn]] void refusePrivateFolder(const fs::path& dir, const std::string& why, bool saving) {
    throw SavedStateError(SavedStateError::Kind::folderRefused, dir, 0,
                          std::string(saving ? "保存失败：" : "") + "不能用文件夹 " + dir.string() + "：" + why +
                              "。设置和密钥只放在只有你能打开的文件夹里");
}

[[noreturn]] void failSavingPath(const fs::path& path, const std::string& what, int errorNumber) {
    throw SavedStateError(SavedStateError::Kind::saveFailed, path, errorNumber,
                          "保存失败：" + what + path.string() + "（" + fileErrorReason(errorNumber) + "）");
}

// The mask drops the file-type bits, so a folder's 040755 becomes "0755".
std::string octalModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The checks shared by reading and writing. `mayClose` lets a real folder of ours that others may
// open be closed (writing); reading leaves it as it is.
bool privateFolderState(const fs::path& dir, bool mayClose) {
    struct stat info {};
    // lstat looks at the entry itself, so a link is recognised and gets its own checks below.
    // False means only that nothing has this name; a link whose target is missing is refused, not
    // reported as absent.
    if (::lstat(dir.c_str(), &info) != 0) {
        if (errno == ENOENT) return false;
        refusePrivateFolder(dir, "查看不了（" + fileErrorReason(errno) + "）", mayClose);
    }
    if (S_ISLNK(info.st_mode)) {
        struct stat target {};
        if (::stat(dir.c_str(), &target) != 0) refusePrivateFolder(dir, "它是符号链接，指向的地方不存在或打不开", mayClose);
        if (!S_ISDIR(target.st_mode)) refusePrivateFolder(dir, "它是符号链接，指向的不是文件夹", mayClose);
        if (target.st_uid != ::geteuid()) refusePrivateFolder(dir, "它是符号链接，指向的文件夹属于另一个用户", mayClose);
        // 077 covers the group and other bits: 0750 leaves 050 and is refused. A linked folder is
        // never changed with chmod, not even when saving.
        if ((target.st_mode & 077) != 0)
            refusePrivateFolder(dir, "它是符号链接，指向的文件夹别人也能打开（权限 " + octalModeText(target.st_mode) + "，应为 0700）", mayClose);
        return true;
    }
    if (!S_ISDIR(info.st_mode)) refusePrivateFolder(dir, "它不是文件夹", mayClose);
    if (info.st_uid != ::geteuid()) refusePrivateFolder(dir, "它属于另一个用户", mayClose);
    if ((info.st_mode & 077) != 0 && mayClose && ::chmod(dir.c_str(), 0700) != 0)
        refusePrivateFolder(dir, "别人也能打开它，改成只有自己能打开时失败（" + fileErrorReason(errno) + "）", mayClose);
    return true;
}

// Recurses upward until it meets an existing folder, then creates the missing ones on the way
// back. With only /a present, /a/b/c makes /a/b first and then /a/b/c. stat follows links, so a
// linked parent is accepted here.
void createFolders(const fs::path& dir) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) failSavingPath(dir, "无法建立文件夹 ", ENOTDIR);
        return;
    }
    // The root is its own parent, so the comparison ends the recursion there.
    if (dir.has_parent_path() && dir.parent_path() != dir) createFolders(dir.parent_path());
    // EEXIST is no failure, since another process may have created the folder after the stat
    // above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) failSavingPath(dir, "无法建立文件夹 ", errno);
}

void syncFolderHolding(const fs::path& file) {
    // A bare file name has an empty parent path, which open would reject, so the current folder is
    // named explicitly.
    fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) failSavingPath(folder, "无法打开文件夹 ", errno);
    int result = ::fsync(fd);
    // Saved at once because close may overwrite errno.
    int error = errno;
    ::close(fd);
    // Some file systems cannot sync a folder at all; the rename is then as durable as they allow.
    if (result != 0 && error != EINVAL && error != ENOTSUP) failSavingPath(folder, "无法写入文件夹 ", error);
}
}  // namespace

void ensurePrivateDirectory(const fs::path& dir) {
    if (privateFolderState(dir, true)) return;
    // The folders above it are the user's own business; only the last one holds our files.
    if (dir.has_parent_path() && dir.parent_path() != dir) createFolders(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) failSavingPath(dir, "无法建立文件夹 ", errno);
    // mkdir may have ended in EEXIST, which says nothing about what is there, so the owner, type
    // and mode are checked again.
    privateFolderState(dir, true);
}

bool checkPrivateDirectory(const fs::path& dir) { return privateFolderState(dir, false); }

bool createPrivateDirectory(const fs::path& dir) {
    try {
        ensurePrivateDirectory(dir);
        return true;
    } catch (const SavedStateError&) {
        return false;
    }
}

// The folder must already exist; its privacy is not checked here. Until the rename, the target
// keeps its old content, and a failure up to that point removes the temporary file. If syncing the
// folder fails, this throws although the new content is already in place.
void replaceFileAtomically(const fs::path& file, std::string_view bytes) {
    std::random_device random;
    fs::path temp = file;
    // The temporary file lies next to the target because rename cannot cross file systems. O_EXCL
    // makes a name that already exists an error instead of overwriting that file.
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) failSavingPath(file, "", errno);
    size_t written = 0;
    int error = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        // write may accept only part: if 4096 of 10000 bytes go through, the next round starts at
        // 4096 with 5904 left.
        written += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content. Each step records an error only if none came before, so the first cause
    // is the one reported; close runs in either case to release the descriptor.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), file.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        failSavingPath(file, "", error);
    }
    syncFolderHolding(file);
}

bool writeFileAtomically(const fs::path& file, const void* data, size_t size) {
    try {
        if (file.has_parent_path()) ensurePrivateDirectory(file.parent_path());
        replaceFileAtomically(file, std::string_view(static_cast<const char*>(data), size));
        return true;
    } catch (const SavedStateError&) {
        return false;
    }
}

// On success errorNumber, when given, becomes 0, and an empty file gives an empty string, so
// neither can be mistaken for a failure, which gives nullopt and the errno.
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
        // Only a read of 0 bytes marks the end; a short block just means another round.
        if (n == 0) break;
        content.append(block, static_cast<size_t>(n));
    }
    ::close(fd);
    if (errorNumber) *errorNumber = 0;
    return content;
}

}  // namespace kestro::platform
