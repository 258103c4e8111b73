/*
 * Loads this computer's key, tells about a replaced one, and prints its fingerprints and public
 * key.
 */
#include "cli/commands.h"
#include "keys/key_manager.h"

#include <ostream>

namespace kestro::cli {

void loadClientKey(Console& console) {
    auto& manager = keys::ADBKeyManager::shared();
    manager.privateKey();
    if (auto notice = manager.takeNotice()) console.err << notice->errorDescription() << std::endl;
}

int runFingerprint(const CommandContext& context) {
    auto& manager = keys::ADBKeyManager::shared();
    loadClientKey(context.console);
    // Read before the first line is printed, so a failure here leaves stdout empty rather than
    // half filled.
    std::string publicKey = manager.publicKeyText();  // fails with the key's own error text
    context.console.out << "钥匙指纹：" << manager.keyFingerprint() << "\n";
    context.console.out << "电视上显示的指纹：" << manager.tvKeyFingerprint() << "\n";
    context.console.out << "公钥：" << publicKey << "\n";
    return 0;
}

}  // namespace kestro::cli
