#pragma once

#include "keys/client_key.h"

#include <memory>

namespace kestro::adb {

using keys::ClientKey;

// A handle on a key that outlives every connection made with it (the process's key manager, a
// test's fixed key), without taking ownership.
inline std::shared_ptr<ClientKey> clientKeyFrom(ClientKey& key) { return std::shared_ptr<ClientKey>(std::shared_ptr<void>(), &key); }

}  // namespace kestro::adb
