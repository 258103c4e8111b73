#pragma once

// A settings file for the whole run of a fuzz target, in a folder of its own that is removed at
// exit. The folder is in memory where the machine offers it: the settings store syncs the file on
// every write, and a run writes it many thousands of times.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kestro::fuzz {

struct TempSettings {
    // `name` starts the folder's name: "kestro-fuzz-settings" gives /dev/shm/kestro-fuzz-settings-XXXXXX.
    explicit TempSettings(const char* name) {
        namespace fs = std::filesystem;
        fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / (std::string(name) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "%s: cannot create a temporary folder\n", name);
            std::abort();
        }
        dir = pattern;
        file = dir / "defaults.json";
    }
    ~TempSettings() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    TempSettings(const TempSettings&) = delete;
    TempSettings& operator=(const TempSettings&) = delete;

    std::filesystem::path dir;
    std::filesystem::path file;
};

}  // namespace kestro::fuzz
