#pragma once

#include "adb/client_key.h"
#include "keys/key_manager.h"
#include "platform/settings.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace kestro::testing {

// One client key for the whole test program: RSA generation is slow and the key's identity is
// what the boxes remember.
inline keys::ADBKeyManager& testKeyManager() {
    static std::filesystem::path dir = [] {
        char pattern[] = "/tmp/kestro-client-key-XXXXXX";
        return std::filesystem::path(::mkdtemp(pattern));
    }();
    static keys::ADBKeyManager manager(platform::Settings(dir / "defaults.json"), dir / "adbkey.p8");
    return manager;
}

inline std::shared_ptr<adb::ClientKey> testKey() { return adb::clientKeyFrom(testKeyManager()); }

}  // namespace kestro::testing
