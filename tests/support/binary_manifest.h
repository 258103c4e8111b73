#pragma once

// A compiled AndroidManifest.xml, as the build tools write it (Android binary XML: a string pool,
// the resource map, the android namespace and a <manifest> element), and packages that carry one.
// Enough for the virtual box, and a client, to read a package's name and version code.

#include "test_files.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestro::testing {

enum class PoolEncoding { utf16, utf8 };

namespace binary_xml {

inline void put16(std::string& out, uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}
inline void put32(std::string& out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// One string in the pool's encoding, with its length prefix(es) and terminator.
inline std::string poolString(const std::string& text, PoolEncoding encoding) {
    std::string out;
    if (encoding == PoolEncoding::utf8) {
        // The length in UTF-16 units is only right for ASCII here; the box reads the byte length.
        auto length = [&](size_t n) {
            if (n > 0x7F) out += static_cast<char>(0x80 | (n >> 8));
            out += static_cast<char>(n & 0xFF);
        };
        length(text.size());
        length(text.size());
        out += text;
        out += '\0';
        return out;
    }
    // UTF-16 of UTF-8 text (surrogate pairs for characters beyond the BMP).
    std::vector<uint16_t> units;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t code = c;
        size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra) code = c & (0x3F >> extra);
        for (size_t k = 1; k <= extra && i + k < text.size(); ++k) code = code << 6 | (text[i + k] & 0x3F);
        i += 1 + extra;
        if (code >= 0x10000) {
            units.push_back(static_cast<uint16_t>(0xD800 + ((code - 0x10000) >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<uint16_t>(code));
        }
    }
    if (units.size() > 0x7FFF) put16(out, 0x8000 | (units.size() >> 16));
    put16(out, units.size() & 0xFFFF);
    for (uint16_t unit : units) put16(out, unit);
    put16(out, 0);
    return out;
}

inline std::string chunk(uint16_t type, uint16_t headerSize, const std::string& body) {
    std::string out;
    put16(out, type);
    put16(out, headerSize);
    put32(out, static_cast<uint32_t>(8 + body.size()));
    return out + body;
}

}  // namespace binary_xml

// The compiled manifest of a package: <manifest package="…" android:versionCode="…">, with no
// version code attribute when `versionCode` is empty.
inline std::string binaryManifest(const std::string& package, std::optional<int32_t> versionCode = 1,
                                  PoolEncoding encoding = PoolEncoding::utf16) {
    using namespace binary_xml;
    constexpr uint32_t kNone = 0xFFFFFFFF;
    // Attribute names with resource ids come first in the pool, as the resource map covers them.
    const std::vector<std::string> strings = {"versionCode", "android", "http://schemas.android.com/apk/res/android",
                                              "package", "manifest", package};
    enum : uint32_t { kVersionCode, kAndroid, kUri, kPackage, kManifest, kValue };

    std::string offsets;
    std::string data;
    for (const auto& text : strings) {
        put32(offsets, static_cast<uint32_t>(data.size()));
        data += poolString(text, encoding);
    }
    while (data.size() % 4) data += '\0';
    std::string pool;
    put32(pool, static_cast<uint32_t>(strings.size()));
    put32(pool, 0);                                                      // styles
    put32(pool, encoding == PoolEncoding::utf8 ? 1u << 8 : 0);           // flags
    put32(pool, static_cast<uint32_t>(28 + offsets.size()));             // strings start
    put32(pool, 0);                                                      // styles start
    std::string body = chunk(0x0001, 28, pool + offsets + data);

    std::string resources;
    put32(resources, 0x0101021B);  // android:versionCode
    body += chunk(0x0180, 8, resources);

    std::string namespaceNode;
    put32(namespaceNode, 1);      // line
    put32(namespaceNode, kNone);  // comment
    put32(namespaceNode, kAndroid);
    put32(namespaceNode, kUri);
    body += chunk(0x0100, 16, namespaceNode);

    std::string attributes;
    uint16_t count = 0;
    if (versionCode) {
        put32(attributes, kUri);
        put32(attributes, kVersionCode);
        put32(attributes, kNone);
        put16(attributes, 8), attributes += '\0', attributes += '\x10';  // an int in decimal
        put32(attributes, static_cast<uint32_t>(*versionCode));
        ++count;
    }
    put32(attributes, kNone);
    put32(attributes, kPackage);
    put32(attributes, kValue);
    put16(attributes, 8), attributes += '\0', attributes += '\x03';  // a string
    put32(attributes, kValue);
    ++count;
    std::string element;
    put32(element, 2);      // line
    put32(element, kNone);  // comment
    put32(element, kNone);  // no namespace
    put32(element, kManifest);
    put16(element, 20);     // attributes start
    put16(element, 20);     // attribute size
    put16(element, count);
    put16(element, 0), put16(element, 0), put16(element, 0);  // id, class and style attributes
    body += chunk(0x0102, 16, element + attributes);

    std::string end;
    put32(end, 3);
    put32(end, kNone);
    put32(end, kNone);
    put32(end, kManifest);
    body += chunk(0x0103, 16, end);
    body += chunk(0x0101, 16, namespaceNode);
    return chunk(0x0003, 8, body);
}

// A package with that manifest and a little code.
inline std::string apkWithManifest(const std::string& package, int32_t versionCode = 1) {
    return storedZip({{"AndroidManifest.xml", binaryManifest(package, versionCode)}, {"classes.dex", "dex\n035"}});
}

}  // namespace kestro::testing
