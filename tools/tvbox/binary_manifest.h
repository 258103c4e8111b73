#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace kestro::tvbox {

// What the box needs from a package's AndroidManifest.xml.
struct ManifestInfo {
    std::string package;      // as written; check it with isValidPackageName()
    int64_t versionCode = 0;  // 0 when the manifest names none, as Android takes it
};

// Why a manifest could not be used.
struct ManifestError {
    enum class Kind {
        unreadable,  // not Android binary XML, or its chunks do not hold together
        malformed,   // binary XML, but its first element is not <manifest>
        noPackage,   // <manifest> without a package attribute
    };
    Kind kind;
    std::string message;
};

// Reads the compiled (Android binary XML) manifest of a package: the string pool and the first
// start element, which must be <manifest>, with its package and android:versionCode attributes.
// Every offset and length is checked against the bytes, so a hostile file gives an error, never a
// read outside them.
std::variant<ManifestInfo, ManifestError> readBinaryManifest(std::span<const uint8_t> xml);

// Android's rule for a package name: two or more parts separated by ".", each a letter followed by
// letters, digits or "_".
bool isValidPackageName(std::string_view name);

}  // namespace kestro::tvbox
