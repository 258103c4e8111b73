#pragma once

#include "adb/client_key.h"
#include "keys/key_manager.h"
#include "platform/settings.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace kestro::testing {

// A private folder for the test program's key, removed when the program ends (by the process
// that made it, not by a forked child that exits).
class TestKeyFolder {
public:
    TestKeyFolder() {
        char pattern[] = "/tmp/kestro-client-key-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TestKeyFolder() {
        std::error_code ignored;
        if (::getpid() == owner_) std::filesystem::remove_all(path_, ignored);
    }
    TestKeyFolder(const TestKeyFolder&) = delete;
    TestKeyFolder& operator=(const TestKeyFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    pid_t owner_ = ::getpid();
};

// One client key for the whole test program: RSA generation is slow and the key's identity is
// what the boxes remember.
inline keys::ADBKeyManager& testKeyManager() {
    static TestKeyFolder folder;
    static keys::ADBKeyManager manager(platform::Settings(folder.path() / "defaults.json"),
                                       folder.path() / "adbkey.p8");
    return manager;
}

inline std::shared_ptr<adb::ClientKey> testKey() { return adb::clientKeyFrom(testKeyManager()); }

}  // namespace kestro::testing
