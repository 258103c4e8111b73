#include "platform/settings.h"

#include "platform/app_dirs.h"
#include "platform/base64.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace kestro::platform {
namespace {
using nlohmann::json;

// The store writes its entries two levels deep. Deeper nesting can only come from a damaged or
// foreign file, and writing such a document out again recurses once per level: a few hundred
// kilobytes of "[[[[…" would overflow the stack on the next write. So values nested deeper than
// this are dropped as the file is read, like any other part of it that cannot be used.
constexpr int kMaxDepth = 64;

json loadDocument(const std::filesystem::path& file) {
    json doc = json::object();
    if (auto text = readWholeFile(file)) {
        json::parser_callback_t shallow = [](int depth, json::parse_event_t, json&) { return depth <= kMaxDepth; };
        doc = json::parse(*text, shallow, false);
        if (!doc.is_object()) doc = json::object();
    }
    for (const char* section : {"strings", "data"})
        if (!doc.contains(section) || !doc[section].is_object()) doc[section] = json::object();
    return doc;
}

// Holds an exclusive advisory lock on "<file>.lock" for one read-modify-write.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& file) {
        createPrivateDirectory(file.parent_path());
        auto lockPath = file;
        lockPath += ".lock";
        // Never through a symbolic link that somebody put in its place.
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

template <class Change>
void update(const std::filesystem::path& file, Change change) {
    FileLock lock(file);
    json doc = loadDocument(file);
    change(doc);
    std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
    writeFileAtomically(file, text.data(), text.size());
}
}  // namespace

Settings::Settings(std::filesystem::path file) : file_(std::move(file)) {}

Settings Settings::standard() { return Settings(AppDirs::configDir() / "defaults.json"); }

std::optional<std::string> Settings::string(std::string_view key) const {
    json doc = loadDocument(file_);
    auto it = doc["strings"].find(std::string(key));
    if (it == doc["strings"].end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void Settings::setString(std::string_view key, std::string_view value) {
    update(file_, [&](json& doc) {
        doc["data"].erase(std::string(key));
        doc["strings"][std::string(key)] = std::string(value);
    });
}

std::optional<std::vector<uint8_t>> Settings::data(std::string_view key) const {
    json doc = loadDocument(file_);
    auto it = doc["data"].find(std::string(key));
    if (it == doc["data"].end() || !it->is_string()) return std::nullopt;
    return base64Decode(it->get<std::string>());
}

void Settings::setData(std::string_view key, const std::vector<uint8_t>& value) {
    update(file_, [&](json& doc) {
        doc["strings"].erase(std::string(key));
        doc["data"][std::string(key)] = base64Encode(value);
    });
}

void Settings::remove(std::string_view key) {
    update(file_, [&](json& doc) {
        doc["strings"].erase(std::string(key));
        doc["data"].erase(std::string(key));
    });
}

}  // namespace kestro::platform
