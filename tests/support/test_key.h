#pragma once

#include "adb/client_key.h"
#include "keys/key_manager.h"
#include "platform/settings.h"

#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace kestro::testing {

// One client key for the whole test program: RSA generation is slow and the key's identity is
// what the boxes remember.
inline keys::ADBKeyManager& testKeyManager() {
    static TempDir folder("kestro-client-key");
    static keys::ADBKeyManager manager(platform::Settings(folder.path() / "defaults.json"),
                                       folder.path() / "adbkey.p8");
    return manager;
}

inline std::shared_ptr<adb::ClientKey> testKey() { return adb::clientKeyFrom(testKeyManager()); }

}  // namespace kestro::testing
