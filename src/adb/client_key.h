#pragma once

#include "adb/connection.h"

namespace kestro::keys {
class ADBKeyManager;
}

namespace kestro::adb {

// The handshake's view of a key manager.
std::shared_ptr<ClientKey> clientKeyFrom(keys::ADBKeyManager& manager);

}  // namespace kestro::adb
