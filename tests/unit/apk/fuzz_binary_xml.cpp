// The binary XML reader and its string pool on any bytes at all: a ManifestError or a result,
// never a read outside the document; a package name that comes out may stand in a command line.
#include "apk/binary_xml.h"
#include "apk/package_name.h"
#include "apk/string_pool.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> document(data, size);
    try {
        const auto info = kestro::apk::readBinaryManifest(document);
        if (!kestro::apk::isValidPackageName(info.packageName)) __builtin_trap();
    } catch (const kestro::apk::ManifestError&) {
    }
    // The pool on its own, as if the input were the chunk: every string it claims to hold.
    if (auto pool = kestro::apk::StringPool::parse(document)) {
        for (uint32_t k = 0; k < pool->size() && k < 4096; ++k) (void)pool->at(k);
        (void)pool->at(pool->size());
    }
    return 0;
}
