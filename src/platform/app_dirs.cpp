#include "platform/app_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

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
    return fs::current_path() / ".kestro";
}

std::optional<fs::path> AppDirs::dataDir() {
    {
        std::lock_guard lock(overrideMutex);
        if (dataOverride) return dataOverride->empty() ? std::nullopt : dataOverride;
    }
    if (auto dir = env("KESTRO_DATA_DIR")) return *dir;
    if (auto xdg = env("XDG_DATA_HOME")) return *xdg / "kestro";
    if (auto home = env("HOME")) return *home / ".local" / "share" / "kestro";
    return std::nullopt;
}

void AppDirs::setOverride(std::optional<fs::path> config, std::optional<fs::path> data) {
    std::lock_guard lock(overrideMutex);
    configOverride = std::move(config);
    dataOverride = std::move(data);
}

bool createPrivateDirectory(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    if (dir.has_parent_path() && dir.parent_path() != dir) createPrivateDirectory(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
    return fs::is_directory(dir, ec);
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

std::optional<std::string> readWholeFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

}  // namespace kestro::platform
