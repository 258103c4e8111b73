// The shell's file commands: cat, rm and ls, inside the box's data folder.

#include "tvbox/shell_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <system_error>

namespace kestro::tvbox {

namespace fs = std::filesystem;

namespace {

// The most that runCat reads before it prints, so a large file goes out piece by piece instead of
// being held in memory whole.
constexpr size_t kReadChunkSize = 64 * 1024;

// Gives the host's wording for an errno value, so the messages chosen here by code and those taken
// from a failed removal read alike.
std::string shellFileErrorText(int error) { return std::generic_category().message(error); }

// Builds the ten-character mode column. Shifting 0400 right walks from the owner's read bit to the
// others' execute bit, in step with the letters: a regular file with mode 0644 gives "-rw-r--r--".
// Kinds other than directory and link show as "-", and set-user-ID, set-group-ID and sticky bits
// are not shown.
std::string permissionText(mode_t mode) {
    std::string text = S_ISDIR(mode) ? "d" : S_ISLNK(mode) ? "l" : "-";
    const char* letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit) text += (mode & (0400 >> bit)) ? letters[bit] : '-';
    return text;
}

// One `ls -l` line in the box's style; the box has one user and keeps its clock in UTC.
std::string longListing(const fs::path& path, const std::string& name) {
    struct stat info {};
    // lstat describes a link itself rather than its target. When it fails, for instance because
    // the entry vanished after the folder was read, the bare name still gets its line.
    if (::lstat(path.c_str(), &info) != 0) return name;
    std::tm time{};
    ::gmtime_r(&info.st_mtime, &time);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &time);
    return permissionText(info.st_mode) + ' ' + std::to_string(info.st_nlink) + " shell shell " +
           std::to_string(info.st_size) + ' ' + when + ' ' + name;
}

}  // namespace

asio::awaitable<int> runCat(CommandContext& context, CommandArguments arguments) {
    int status = 0;
    // -u (unbuffered) changes nothing here; without files, or for "-", cat copies standard input.
    std::vector<std::string> names;
    for (size_t k = 1; k < arguments.size(); ++k) {
        if (arguments[k] != "-u") names.push_back(arguments[k]);
    }
    if (names.empty()) names.push_back("-");
    for (const std::string& name : names) {
        // Input is copied as it arrives, so cat on an open input keeps running until the client
        // closes it. A context without input ends this loop at the first read.
        if (name == "-") {
            while (true) {
                auto piece = co_await context.readInput();
                if (!piece) break;
                co_await context.print(std::move(*piece));
            }
            continue;
        }
        auto path = context.resolve(name);
        std::error_code ec;
        // Stays empty while the file looks readable. The missing path has to be tested first,
        // because the later checks dereference it.
        std::string failure;
        if (!path) failure = shellFileErrorText(EACCES);
        else if (!fs::exists(*path, ec)) failure = shellFileErrorText(ENOENT);
        else if (fs::is_directory(*path, ec)) failure = shellFileErrorText(EISDIR);
        std::ifstream in;
        if (failure.empty()) {
            in.open(*path, std::ios::binary);
            if (!in) failure = shellFileErrorText(EACCES);
        }
        if (!failure.empty()) {
            co_await context.printError("cat: " + name + ": " + failure + "\n");
            status = 1;
            // One bad name sets the status but doesn't stop the names after it.
            continue;
        }
        std::string chunk(kReadChunkSize, '\0');
        // The last read normally comes up short and puts the stream in a failed state, yet gcount
        // still tells how many bytes arrived. A file of 100000 bytes is printed as 65536 and then
        // 34464; one of exactly 65536 needs a second read, which gets nothing and prints nothing.
        while (in) {
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            if (in.gcount() > 0) co_await context.print(chunk.substr(0, static_cast<size_t>(in.gcount())));
        }
    }
    co_return status;
}

asio::awaitable<int> runRm(CommandContext& context, CommandArguments arguments) {
    bool force = false;
    bool recursive = false;
    size_t first = 1;
    // Options count only before the first name, and letters may be joined as in "-rf". A lone "-"
    // is a name, and "--" lets a name that starts with "-" follow.
    for (; first < arguments.size(); ++first) {
        const std::string& word = arguments[first];
        if (word == "--") {
            ++first;
            break;
        }
        if (word.size() < 2 || word[0] != '-') break;
        for (char c : word.substr(1)) {
            // "i" and "v" are accepted without effect. An unknown letter ends the command here,
            // before anything has been removed.
            if (c == 'f') force = true;
            else if (c == 'r' || c == 'R') recursive = true;
            else if (c != 'i' && c != 'v') {
                co_await context.printError(std::string("rm: Unknown option '") + c + "'\n");
                co_return 1;
            }
        }
    }
    // With -f an empty list of names is a success, so `rm -f` alone returns 0.
    if (first == arguments.size() && !force) {
        co_await context.printError("rm: Needs 1 argument\n");
        co_return 1;
    }
    int status = 0;
    for (size_t k = first; k < arguments.size(); ++k) {
        const std::string& name = arguments[k];
        auto path = context.resolve(name);
        std::error_code ec;
        std::string failure;
        // The data folder itself must survive. equivalent compares the files and not the spelling
        // of their paths; for a name that doesn't exist it gives false, and the check below
        // reports that.
        if (!path || fs::equivalent(*path, context.env().dataRoot(), ec)) {
            failure = shellFileErrorText(EACCES);
        } else {
            auto type = fs::symlink_status(*path, ec).type();
            if (type == fs::file_type::not_found) {
                // Force only hides absence: a directory without -r still fails under -f.
                if (force) continue;
                failure = shellFileErrorText(ENOENT);
            } else if (type == fs::file_type::directory && !recursive) {
                failure = shellFileErrorText(EISDIR);
            } else {
                // remove_all never follows links, so nothing outside the data folder is touched.
                if (type == fs::file_type::directory) fs::remove_all(*path, ec);
                else fs::remove(*path, ec);
                // remove_all deletes as it goes, so after an error part of the tree may already be
                // gone.
                if (ec) failure = ec.message();
            }
        }
        if (!failure.empty()) {
            co_await context.printError("rm: " + name + ": " + failure + "\n");
            status = 1;
        }
    }
    co_return status;
}

asio::awaitable<int> runLs(CommandContext& context, CommandArguments arguments) {
    bool all = false;
    bool longFormat = false;
    std::vector<std::string> names;
    for (size_t k = 1; k < arguments.size(); ++k) {
        const std::string& word = arguments[k];
        // Unlike in rm, options may also follow names: `ls dir -l` works.
        if (word.size() < 2 || word[0] != '-') {
            names.push_back(word);
            continue;
        }
        for (char c : word.substr(1)) {
            // "1" is let through because the output has one entry per line anyway.
            if (c == 'a') all = true;
            else if (c == 'l') longFormat = true;
            else if (c != '1') {
                co_await context.printError(std::string("ls: Unknown option '") + c + "'\n");
                co_return 1;
            }
        }
    }
    if (names.empty()) names.push_back(".");
    auto line = [&](const fs::path& path, const std::string& name) {
        return (longFormat ? longListing(path, name) : name) + "\n";
    };
    int status = 0;
    bool firstListing = true;
    for (const auto& name : names) {
        auto path = context.resolve(name);
        std::error_code ec;
        std::string failure;
        if (!path) failure = shellFileErrorText(EACCES);
        else if (!fs::exists(*path, ec)) failure = shellFileErrorText(ENOENT);
        if (!failure.empty()) {
            co_await context.printError("ls: " + name + ": " + failure + "\n");
            status = 1;
            continue;
        }
        // A file named directly is printed under the name as given, hidden or not, and gets no
        // heading.
        if (!fs::is_directory(*path, ec)) {
            co_await context.print(line(*path, name));
            continue;
        }
        std::vector<std::string> entries;
        // directory_iterator leaves these two out, so -a adds them by hand.
        if (all) entries = {".", ".."};
        for (const auto& entry : fs::directory_iterator(*path, ec)) {
            std::string entryName = entry.path().filename().string();
            if (all || entryName[0] != '.') entries.push_back(entryName);
        }
        std::sort(entries.begin(), entries.end());
        std::string listing;
        // Headings appear only with several names, and a blank line parts each listing from the
        // one before: two folders a and b give "a:", its entries, an empty line, then "b:".
        if (names.size() > 1) listing += (firstListing ? "" : "\n") + name + ":\n";
        for (const auto& entry : entries) listing += line(*path / entry, entry);
        firstListing = false;
        co_await context.print(std::move(listing));
    }
    co_return status;
}

}  // namespace kestro::tvbox
