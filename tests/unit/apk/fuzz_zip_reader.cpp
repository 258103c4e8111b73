// The ZIP reader on any bytes at all: a ZipFormatError for whatever is not a well-formed archive,
// never a read outside the source, a crash or a huge allocation; an entry that reads is exactly
// as long as the directory says.
#include "apk/zip_reader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kestro::platform::MemorySource source(std::span<const uint8_t>(data, size));
    try {
        kestro::apk::ZipReader archive(source);
        for (const auto& entry : archive.entries()) {
            if (archive.find(entry.name) != &entry) __builtin_trap();  // names are unique
            try {
                const auto bytes = archive.read(entry, 1u << 20);
                if (bytes.size() != entry.uncompressedSize) __builtin_trap();
            } catch (const kestro::apk::ZipFormatError&) {
            }
        }
    } catch (const kestro::apk::ZipFormatError&) {
    }
    return 0;
}
