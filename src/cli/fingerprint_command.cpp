#include "cli/commands.h"
#include "keys/key_manager.h"

#include <ostream>

namespace kestro::cli {

int runFingerprint(const CommandContext& context) {
    auto& manager = keys::ADBKeyManager::shared();
    std::string publicKey = manager.publicKeyText();  // fails with the key's own error text
    context.console.out << "钥匙指纹：" << manager.keyFingerprint() << "\n";
    context.console.out << "公钥：" << publicKey << "\n";
    return 0;
}

}  // namespace kestro::cli
