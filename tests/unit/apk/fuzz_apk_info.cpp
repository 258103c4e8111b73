// The package reader takes whatever file a person picks: any bytes give a result or an ApkError.
#include "apk/apk_info.h"
#include "apk/package_name.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kestro::platform::MemorySource source(std::span<const uint8_t>(data, size));
    try {
        auto info = kestro::apk::readApkInfo(source);
        // Whatever came out may stand in a shell command line.
        if (!kestro::apk::isValidPackageName(info.packageName)) __builtin_trap();
    } catch (const kestro::apk::ApkError&) {
    }
    // The manifest reader on its own, for inputs that are not archives.
    try {
        kestro::apk::readBinaryManifest(std::span<const uint8_t>(data, size));
    } catch (const kestro::apk::ManifestError&) {
    }
    return 0;
}
