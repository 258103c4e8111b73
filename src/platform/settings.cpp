/*
 * Stores text and binary settings in one JSON file with a "strings" and a "data" section. Reads go
 * through readSettingsDocument(), which reuses the cached document while the file's identity is
 * unchanged. Writes go through modify(): prepare the folder, take the lock, read, change, replace
 * the file, refresh the cache. A file that does not parse is renamed aside where possible and read
 * as empty, with a notice; other unusable files throw SavedStateError. Cache and notice handler
 * are shared by the whole process, each under its own mutex.
 */
#include "platform/settings.h"

#include "platform/app_dirs.h"
#include "platform/base64.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

namespace kestro::platform {
namespace {
using nlohmann::json;
namespace fs = std::filesystem;

// The store writes its entries two levels deep. Deeper nesting can only come from a damaged or
// foreign file, and writing such a document out again recurses once per level: a few hundred
// kilobytes of "[[[[…" would overflow the stack on the next write. So values nested deeper than
// this are dropped as the file is read, like any other part of it that cannot be used.
constexpr int kMaxDepth = 64;

// Which file a path named when it was read: a replaced file (every write renames a new one over
// it) has another inode, and one changed in place another size or time.
struct SettingsFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long modifiedSeconds = 0;
    long modifiedNanoseconds = 0;
    // The change time also catches an edit that kept the size and set the modification time back.
    long changedSeconds = 0;
    long changedNanoseconds = 0;
    bool operator==(const SettingsFileIdentity&) const = default;
};

SettingsFileIdentity settingsIdentityOf(const struct stat& info) {
    // Filled by position, so the order must follow the fields of SettingsFileIdentity.
    return {info.st_dev,           info.st_ino,          info.st_size,         info.st_mtim.tv_sec,
            info.st_mtim.tv_nsec,  info.st_ctim.tv_sec,  info.st_ctim.tv_nsec};
}

// The last document each file was read as or written with; nullopt identity: the file was absent.
struct CachedSettingsDocument {
    // An empty identity never equals that of an opened file, so such an entry is not served; it
    // only displaces a stale document.
    std::optional<SettingsFileIdentity> identity;
    json document;
};

// Not recursive: readSettingsDocument() and keepDamagedSettingsAside() take it themselves and must
// not be called with it held.
std::mutex settingsCacheMutex;
std::map<fs::path, CachedSettingsDocument> settingsCache;

std::mutex noticeMutex;
std::function<void(const std::string&)> noticeHandler;

// The handler runs with noticeMutex held, so it must not call setNoticeHandler() or cause another
// notice on the same thread. Without a handler the text is dropped.
void tellAboutSettingsFile(const std::string& text) {
    std::lock_guard lock(noticeMutex);
    if (noticeHandler) noticeHandler(text);
}

json emptySettingsDocument() { return json{{"strings", json::object()}, {"data", json::object()}}; }

// Guarantees that both sections are objects, which Editor relies on when it finds, erases and
// assigns keys. Other top-level members are kept.
void normalizeSettingsDocument(json& doc) {
    if (!doc.is_object()) doc = json::object();
    for (const char* section : {"strings", "data"})
        if (!doc.contains(section) || !doc[section].is_object()) doc[section] = json::object();
}

// Holds an exclusive advisory lock on "<file>.lock" for one read-modify-write.
class SettingsFileLock {
public:
    // The lock sits on a file of its own because each write renames a new file over the settings;
    // a lock on the settings file would stay with the replaced inode.
    explicit SettingsFileLock(const fs::path& file) {
        auto lockPath = file;
        lockPath += ".lock";
        // Never through a symbolic link that somebody put in its place.
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            int error = errno;
            throw SavedStateError(SavedStateError::Kind::saveFailed, lockPath, error,
                                  "保存失败：" + file.string() + "（" + fileErrorReason(error) + "）");
        }
        // Waits until the holder lets go. flock belongs to the open file, so a second
        // SettingsFileLock on the same path blocks even within this process; that is why lockHeld
        // is passed along.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd_);
            throw SavedStateError(SavedStateError::Kind::saveFailed, lockPath, error,
                                  "保存失败：" + file.string() + "（" + fileErrorReason(error) + "）");
        }
    }
    // Closing the last descriptor of this open file releases the flock.
    ~SettingsFileLock() { ::close(fd_); }
    SettingsFileLock(const SettingsFileLock&) = delete;
    SettingsFileLock& operator=(const SettingsFileLock&) = delete;

private:
    int fd_ = -1;
};

// The name a damaged file is kept under: "<file>.bad-<local time>", numbered if taken.
fs::path asideNameFor(const fs::path& file) {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
    fs::path base = file;
    base += std::string(".bad-") + stamp;
    fs::path name = base;
    struct stat info {};
    // lstat counts a dangling link as taken too. The first name has no number; the next ones end
    // in "-2", "-3" and so on.
    for (int n = 2; ::lstat(name.c_str(), &info) == 0; ++n) {
        name = base;
        name += "-" + std::to_string(n);
    }
    return name;
}

// Declared ahead because it and keepDamagedSettingsAside() call each other. lockHeld says whether
// the caller already holds the SettingsFileLock for this file.
json readSettingsDocument(const fs::path& file, bool lockHeld);

// The file was read and does not parse. Under the lock, and only if the file is still the one
// that was read, it is renamed aside; the store then reads as empty.
json keepDamagedSettingsAside(const fs::path& file, const SettingsFileIdentity& damaged, bool lockHeld) {
    // Lives to the end of the function, so it covers the comparison, the rename and a second
    // reading.
    std::optional<SettingsFileLock> lock;
    if (!lockHeld) {
        try {
            lock.emplace(file);
        } catch (const SavedStateError& error) {
            tellAboutSettingsFile("设置文件 " + file.string() + " 读不懂，这次按空的设置用；它不能改名保留（" +
                                  fileErrorReason(error.errorNumber()) + "），原样留着");
            return emptySettingsDocument();
        }
    }
    struct stat info {};
    // Another process may have replaced or moved the file before the lock was obtained. The new
    // one is then read afresh instead of being renamed, with lockHeld true so that the lock is not
    // taken twice.
    if (::lstat(file.c_str(), &info) != 0 || settingsIdentityOf(info) != damaged)
        return readSettingsDocument(file, true);
    fs::path aside = asideNameFor(file);
    if (::rename(file.c_str(), aside.c_str()) != 0) {
        tellAboutSettingsFile("设置文件 " + file.string() + " 读不懂，这次按空的设置用；它不能改名保留（" +
                              fileErrorReason(errno) + "），原样留着");
        return emptySettingsDocument();
    }
    tellAboutSettingsFile("设置文件 " + file.string() + " 读不懂，已改名为 " + aside.filename().string() +
                          " 保留，现在按空的设置继续");
    std::lock_guard cacheLock(settingsCacheMutex);
    settingsCache[file] = {std::nullopt, emptySettingsDocument()};
    return emptySettingsDocument();
}

// Does not return, so callers close their descriptor first.
[[noreturn]] void refuseSettingsFile(SavedStateError::Kind kind, const fs::path& file, int error, const std::string& why) {
    throw SavedStateError(kind, file, error, "读不了设置文件 " + file.string() + "：" + why);
}

json readSettingsDocument(const fs::path& file, bool lockHeld) {
    // A missing file or folder is an empty store, not an error, and reading creates neither.
    auto absent = [&file] {
        std::lock_guard lock(settingsCacheMutex);
        settingsCache[file] = {std::nullopt, emptySettingsDocument()};
        return emptySettingsDocument();
    };
    if (file.has_parent_path() && !checkPrivateDirectory(file.parent_path())) return absent();
    // O_NOFOLLOW makes a symbolic link fail with ELOOP. O_NONBLOCK keeps the open from waiting for
    // a writer on a pipe, which the type check below then refuses.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT) return absent();
        if (error == ELOOP) refuseSettingsFile(SavedStateError::Kind::notRegularFile, file, error, "它是符号链接，不是普通文件");
        refuseSettingsFile(SavedStateError::Kind::readFailed, file, error, fileErrorReason(error));
    }
    struct stat info {};
    // Asks the descriptor, not the path, so the file checked is the one that gets read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        refuseSettingsFile(SavedStateError::Kind::notRegularFile, file, 0, "它不是普通文件");
    }
    // Taken before the bytes are read: if the file changes meanwhile, the cached identity is the
    // older one and the next read parses again.
    const SettingsFileIdentity identity = settingsIdentityOf(info);
    {
        std::lock_guard lock(settingsCacheMutex);
        auto cached = settingsCache.find(file);
        if (cached != settingsCache.end() && cached->second.identity == identity) {
            ::close(fd);
            // Returned as a copy, so an edit in modify() that is later abandoned leaves the cache
            // as it was.
            return cached->second.document;
        }
    }
    auto tooLarge = [&](uint64_t size) {
        ::close(fd);
        refuseSettingsFile(SavedStateError::Kind::tooLarge, file, 0,
                           "它有 " + std::to_string(size) + " 字节，超过了上限 " + std::to_string(Settings::kMaxFileSize) +
                               " 字节，这不是本程序写的设置。请把它移走或删掉");
    };
    // Refuses by the reported size before the buffer is allocated.
    if (static_cast<uint64_t>(info.st_size) > Settings::kMaxFileSize) tooLarge(static_cast<uint64_t>(info.st_size));
    std::string text;
    // One byte beyond the limit, so a file that grew shows itself: exactly kMaxFileSize bytes
    // pass, one more fills the buffer and is refused.
    text.resize(Settings::kMaxFileSize + 1);
    size_t filled = 0;
    while (filled < text.size()) {
        ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            refuseSettingsFile(SavedStateError::Kind::readFailed, file, error, fileErrorReason(error));
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    // It grew while being read.
    if (filled > Settings::kMaxFileSize) tooLarge(filled);
    ::close(fd);
    text.resize(filled);

    // Returning false drops the value but lets the parse go on, so deep nesting alone does not
    // count as a syntax error.
    json::parser_callback_t shallow = [](int depth, json::parse_event_t, json&) { return depth <= kMaxDepth; };
    json doc = json::parse(text, shallow, false);
    // With exceptions off, a syntax error yields a discarded value. That, an empty file and valid
    // JSON such as [1] all fail this test.
    if (!doc.is_object()) return keepDamagedSettingsAside(file, identity, lockHeld);
    normalizeSettingsDocument(doc);
    std::lock_guard lock(settingsCacheMutex);
    settingsCache[file] = {identity, doc};
    return doc;
}
}  // namespace

Settings::Settings(std::filesystem::path file) : file_(std::move(file)) {}

Settings Settings::standard() { return Settings(AppDirs::configDir() / "defaults.json"); }

// Waits for a notice in progress, so once this returns the previous handler is no longer running.
// An empty function turns notices off.
void Settings::setNoticeHandler(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(noticeMutex);
    noticeHandler = std::move(handler);
}

std::optional<std::string> Settings::Editor::string(std::string_view key) const {
    auto& strings = document_["strings"];
    auto it = strings.find(std::string(key));
    // An entry of another JSON type counts as missing.
    if (it == strings.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void Settings::Editor::setString(std::string_view key, std::string_view value) {
    // A key lives in one section at most: after setData("k") and then setString("k"), data("k")
    // gives nothing.
    document_["data"].erase(std::string(key));
    document_["strings"][std::string(key)] = std::string(value);
}

// Text that is not valid Base64 also gives nothing, while a stored empty string gives an empty
// vector.
std::optional<std::vector<uint8_t>> Settings::Editor::data(std::string_view key) const {
    auto& data = document_["data"];
    auto it = data.find(std::string(key));
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return base64Decode(it->get<std::string>());
}

void Settings::Editor::setData(std::string_view key, const std::vector<uint8_t>& value) {
    document_["strings"].erase(std::string(key));
    // JSON strings hold text, so arbitrary bytes go in as Base64.
    document_["data"][std::string(key)] = base64Encode(value);
}

void Settings::Editor::remove(std::string_view key) {
    document_["strings"].erase(std::string(key));
    document_["data"].erase(std::string(key));
}

std::optional<std::string> Settings::string(std::string_view key) const {
    // Needs no lock: a write renames a complete file into place, so this sees the old document or
    // the new one.
    json doc = readSettingsDocument(file_, false);
    return Editor(doc).string(key);
}

std::optional<std::vector<uint8_t>> Settings::data(std::string_view key) const {
    json doc = readSettingsDocument(file_, false);
    return Editor(doc).data(key);
}

// Each setter is a full read, change and write of the file; changes that belong together should
// share one modify() call.
void Settings::setString(std::string_view key, std::string_view value) {
    modify([&](Editor& editor) { editor.setString(key, value); });
}

void Settings::setData(std::string_view key, const std::vector<uint8_t>& value) {
    modify([&](Editor& editor) { editor.setData(key, value); });
}

void Settings::remove(std::string_view key) {
    modify([&](Editor& editor) { editor.remove(key); });
}

// If `change` throws, nothing is written. It must not call a setter on the same file, which would
// wait forever for the lock held here.
void Settings::modify(const std::function<void(Editor&)>& change) {
    if (file_.has_parent_path()) ensurePrivateDirectory(file_.parent_path());
    // Taken before the read, so no other writer's change can fall between reading and replacing
    // and be lost. The folder has to exist by now for the lock file to be created.
    SettingsFileLock lock(file_);
    json doc = readSettingsDocument(file_, true);
    Editor editor(doc);
    change(editor);
    normalizeSettingsDocument(doc);
    // Invalid UTF-8 is written as the replacement character U+FFFD; the default handler would
    // throw.
    std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
    // Checked before the old file is replaced, since a larger one would be refused by every later
    // read.
    if (text.size() > kMaxFileSize) {
        throw SavedStateError(SavedStateError::Kind::saveFailed, file_, EFBIG,
                              "保存失败：" + file_.string() + "（内容超过了设置文件的上限 " + std::to_string(kMaxFileSize) +
                                  " 字节）");
    }
    replaceFileAtomically(file_, text);
    // Nobody else writes while the lock is held, so this is the file just written.
    struct stat info {};
    // Storing the document under the new file's identity spares the next read a parse. If lstat
    // fails the entry is dropped, so that read goes to the file.
    std::lock_guard cacheLock(settingsCacheMutex);
    if (::lstat(file_.c_str(), &info) == 0)
        settingsCache[file_] = {settingsIdentityOf(info), std::move(doc)};
    else
        settingsCache.erase(file_);
}

void Settings::notice(const std::string& text) { tellAboutSettingsFile(text); }

}  // namespace kestro::platform
