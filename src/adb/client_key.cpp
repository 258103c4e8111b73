/*
 * Lets a connection sign with an ADBKeyManager: the adapter forwards both ClientKey calls to a
 * manager it holds by reference, so that manager must outlive the returned handles, which share
 * ownership of the adapter only.
 */
#include "adb/client_key.h"

#include "keys/key_manager.h"

namespace kestro::adb {
namespace {
class ManagerKey final : public ClientKey {
public:
    explicit ManagerKey(keys::ADBKeyManager& manager) : manager_(manager) {}
    Bytes sign(std::span<const uint8_t> token) override { return manager_.sign(token); }
    std::string publicKeyText() override { return manager_.publicKeyText(); }

private:
    keys::ADBKeyManager& manager_;
};
}  // namespace

std::shared_ptr<ClientKey> clientKeyFrom(keys::ADBKeyManager& manager) { return std::make_shared<ManagerKey>(manager); }

std::shared_ptr<ClientKey> defaultClientKey() { return clientKeyFrom(keys::ADBKeyManager::shared()); }

}  // namespace kestro::adb
