#include "keys/key_manager.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {
using kestro::keys::ADBKeyError;
using kestro::keys::ADBKeyManager;

uint32_t wordAt(const std::vector<uint8_t>& blob, size_t offset) {
    return uint32_t(blob[offset]) | uint32_t(blob[offset + 1]) << 8 | uint32_t(blob[offset + 2]) << 16 |
           uint32_t(blob[offset + 3]) << 24;
}

// Whatever the modulus, a structure that was built at all has the fixed size and an n0inv that is
// the negated inverse of the lowest modulus word.
void checkBlob(const std::vector<uint8_t>& blob) {
    if (blob.size() != 524 || wordAt(blob, 0) != 64 || uint32_t(wordAt(blob, 4) * wordAt(blob, 8)) != 0xFFFFFFFFu)
        __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> input(data, size);
    try {
        auto components = ADBKeyManager::parseRSAPublicKeyDER(input);
        checkBlob(ADBKeyManager::androidPubkeyBlob(components.modulus, components.exponent));
    } catch (const ADBKeyError&) {
    }
    // The structure builder also takes modulus bytes straight from the input, so that lengths and
    // values the DER reader would not produce get tried too.
    try {
        checkBlob(ADBKeyManager::androidPubkeyBlob(input, 65537));
    } catch (const ADBKeyError&) {
    }
    return 0;
}
