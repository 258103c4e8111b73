// Feeds arbitrary bytes to the settings store as its file, the way a damaged or foreign
// defaults.json would look. Beyond not crashing, it checks what the store promises: reading never
// changes the file's bytes (a file that does not parse is kept aside whole under a name of its
// own); a write keeps every other entry as it read before; a value written reads back
// exactly, as the kind it was written as; byte values survive their Base64 form.
#include "platform/base64.h"
#include "platform/settings.h"
#include "platform/utf8.h"

#include "../temp_settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
using kestro::platform::Settings;

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "settings: %s\n", what);
    std::abort();
}

std::string fileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The keys the app uses, a key that tests that the others survive writes, and odd ones.
const char* const kKeys[] = {"com.kestro.savedDevices", "com.kestro.lastConnectedHost", "com.kestro.adbkey.b64",
                             "com.kestro.scanPrefix", "", "strings", "data"};
constexpr const char* kWritten = "com.kestro.fuzz";

struct Reading {
    std::optional<std::string> string;
    std::optional<std::vector<uint8_t>> data;
    bool operator==(const Reading&) const = default;
};

std::vector<Reading> readAll(const Settings& settings) {
    std::vector<Reading> readings;
    for (const char* key : kKeys) readings.push_back({settings.string(key), settings.data(key)});
    return readings;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestro::fuzz::TempSettings temp("kestro-fuzz-settings");
    for (const auto& entry : fs::directory_iterator(temp.file.parent_path())) {
        if (entry.path().filename().string().starts_with(temp.file.filename().string() + ".bad-")) fs::remove(entry.path());
    }
    {
        // A new file in the old one's place, as an editor or a sync tool leaves it.
        const fs::path written = temp.file.string() + ".new";
        std::ofstream out(written, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        out.close();
        fs::rename(written, temp.file);
    }
    const std::string original(reinterpret_cast<const char*>(data), size);
    Settings settings(temp.file);

    auto before = readAll(settings);
    if (fs::exists(temp.file)) {
        check(fileText(temp.file) == original, "reading changed the file");
    } else {
        bool keptAside = false;
        for (const auto& entry : fs::directory_iterator(temp.file.parent_path())) {
            if (entry.path().filename().string().starts_with(temp.file.filename().string() + ".bad-"))
                keptAside = keptAside || fileText(entry.path()) == original;
        }
        check(keptAside, "a file put aside lost its bytes");
    }
    for (const auto& reading : before) {
        if (!reading.data) continue;
        auto again = kestro::platform::base64Decode(kestro::platform::base64Encode(*reading.data));
        check(again && *again == *reading.data, "a byte value does not survive its Base64 form");
    }

    // A string write: it reads back as a string, and nothing else changed. (The app only stores
    // valid UTF-8 text.)
    std::string value = kestro::platform::decodeUTF8Lossy(std::span(data, std::min<size_t>(size, 64)));
    settings.setString(kWritten, value);
    check(settings.string(kWritten) == value, "a written string does not read back");
    check(!settings.data(kWritten), "a written string also reads as bytes");
    check(readAll(settings) == before, "a write changed another entry");

    // A byte write of the same key replaces the string.
    std::vector<uint8_t> bytes(data, data + std::min<size_t>(size, 100));
    settings.setData(kWritten, bytes);
    check(settings.data(kWritten) == bytes, "written bytes do not read back");
    check(!settings.string(kWritten), "written bytes also read as a string");
    check(readAll(settings) == before, "a write changed another entry");

    settings.remove(kWritten);
    check(!settings.string(kWritten) && !settings.data(kWritten), "a removed key is still there");
    check(readAll(settings) == before, "a removal changed another entry");
    return 0;
}
