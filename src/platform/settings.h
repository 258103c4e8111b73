#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestro::platform {

// The app's key-value store: strings and byte values kept apart, in one JSON file
// ({"strings":{…},"data":{key: Base64}}) of mode 0600 in a private folder (see
// ensurePrivateDirectory()).
//
// Every change takes an advisory lock on "<file>.lock", re-reads the file inside it and replaces
// the file atomically, so the app and any number of commands merge their changes. A failed write
// throws SavedStateError and nothing claims it worked. Reads share one parsed copy per file in the
// process, read again only when the file on disk is another one (a different inode, size or
// time), so a command reads each file once. The file must be a regular file of at most
// kMaxFileSize bytes, else reading throws SavedStateError. A file that does not parse is renamed
// to "<file>.bad-<time>" (never overwritten), the notice handler is told, and the store reads as
// empty. A missing file reads as empty.
class Settings {
public:
    // Far more than any list of boxes a person keeps; a bigger file is not ours to parse.
    static constexpr size_t kMaxFileSize = 1 << 20;

    explicit Settings(std::filesystem::path file);

    // The store in the config folder (see AppDirs); a new object per call site is fine, they share the file.
    static Settings standard();

    std::optional<std::string> string(std::string_view key) const;
    void setString(std::string_view key, std::string_view value);

    std::optional<std::vector<uint8_t>> data(std::string_view key) const;
    void setData(std::string_view key, const std::vector<uint8_t>& value);

    // Removes the key from both kinds.
    void remove(std::string_view key);

    // The entries of one change, as the file held them when the lock was taken.
    class Editor {
    public:
        explicit Editor(nlohmann::json& document) : document_(document) {}
        std::optional<std::string> string(std::string_view key) const;
        void setString(std::string_view key, std::string_view value);
        std::optional<std::vector<uint8_t>> data(std::string_view key) const;
        void setData(std::string_view key, const std::vector<uint8_t>& value);
        void remove(std::string_view key);

    private:
        nlohmann::json& document_;
    };

    // One read-modify-write under the lock: `change` sees the entries on disk now and edits them;
    // the result is written once. Throws SavedStateError when the folder, the lock or the write
    // fails; what `change` threw ends the change with nothing written.
    void modify(const std::function<void(Editor&)>& change);

    const std::filesystem::path& file() const { return file_; }

    // Where the store tells a person about a damaged file it put aside (the command prints it, the
    // app shows it). Process-wide; an empty function drops the notices.
    static void setNoticeHandler(std::function<void(const std::string&)> handler);
    // Passes a notice about the saved state to the handler.
    static void notice(const std::string& text);

private:
    std::filesystem::path file_;
};

}  // namespace kestro::platform
