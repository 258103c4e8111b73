/*
 * Turns a short description of a manifest into the bytes of a package. The manifest writer first
 * gathers every string into a pool, because the chunks after it name strings by index, and then
 * appends the chunks in document order. The ZIP writer takes the result as one entry among others
 * and notes where each header landed, so that a test can overwrite a field afterwards. Both
 * formats are little-endian and go through the same integer helpers.
 */
#pragma once

// Builds package files for tests: a writer of Android's binary XML (enough for a manifest's root
// element), and a ZIP writer with stored and deflated entries whose layout a test can spoil.

#include "test_files.h"

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestro::testing {

// Appends the lowest `width` bytes, least significant first, and drops higher bits without notice:
// 0x0102 in two bytes becomes 02 01.
inline void putLE(std::string& out, uint64_t value, int width) {
    for (int k = 0; k < width; ++k) out += static_cast<char>((value >> (8 * k)) & 0xFF);
}

// Overwrites bytes in place and leaves the length alone. There is no bounds check: at + width must
// not exceed out.size().
inline void setLE(std::string& out, size_t at, uint64_t value, int width) {
    for (int k = 0; k < width; ++k) out[at + k] = static_cast<char>((value >> (8 * k)) & 0xFF);
}

// UTF-16 code units of a UTF-8 text (test input is valid UTF-8).
inline std::u16string utf16Of(const std::string& text) {
    std::u16string units;
    for (size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // The mask keeps the payload bits of the lead byte, and each continuation byte adds six
        // more. For E2 82 AC the length is 3 and the mask 0x0F, so the code goes 0x2, 0x82,
        // 0x20AC.
        char32_t code = length == 1 ? b : b & (0xFF >> (length + 1));
        for (int k = 1; k < length; ++k) code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += length;
        if (code >= 0x10000) {
            // Code points above 0xFFFF become a surrogate pair: for U+1F600 the remainder is
            // 0xF600, which gives 0xD83D and 0xDE00.
            units += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            units += static_cast<char16_t>(code);
        }
    }
    return units;
}

// A string pool chunk, in UTF-8 or UTF-16 form, laid out as the resource compiler lays it out.
inline std::string stringPoolChunk(const std::vector<std::string>& strings, bool utf8) {
    std::string data;
    std::vector<uint32_t> offsets;
    for (const auto& s : strings) {
        // Offsets count from the start of the string data, not of the chunk, and point at a
        // string's length prefix rather than its first character.
        offsets.push_back(static_cast<uint32_t>(data.size()));
        auto units = utf16Of(s);
        if (utf8) {
            // Lengths up to 127 take one byte; longer ones take two, with the top bit of the first
            // set: 300 becomes 81 2C. Two bytes can hold at most 0x7FFF.
            auto putLength = [&](size_t n) {
                if (n > 0x7F) data += static_cast<char>(0x80 | (n >> 8));
                data += static_cast<char>(n & 0xFF);
            };
            // The UTF-8 form stores two lengths, UTF-16 units first and bytes second; for "é" they
            // are 1 and 2.
            putLength(units.size());
            putLength(s.size());
            data += s;
            data += '\0';
        } else {
            // The same idea in 16-bit steps: 70000 units are written as 0x8001, 0x1170. The
            // terminating zero is not counted.
            if (units.size() > 0x7FFF) {
                putLE(data, 0x8000 | (units.size() >> 16), 2);
                putLE(data, units.size() & 0xFFFF, 2);
            } else {
                putLE(data, units.size(), 2);
            }
            for (char16_t u : units) putLE(data, u, 2);
            putLE(data, 0, 2);
        }
    }
    while (data.size() % 4) data += '\0';
    const uint32_t headerSize = 28;
    // The data follows the header and one four-byte offset per string: with three strings it
    // starts at 40.
    const uint32_t stringsStart = headerSize + 4 * static_cast<uint32_t>(strings.size());
    std::string chunk;
    putLE(chunk, 0x0001, 2), putLE(chunk, headerSize, 2), putLE(chunk, stringsStart + data.size(), 4);
    // String count, then a style count of zero, then the flags, where bit 8 marks a UTF-8 pool.
    putLE(chunk, strings.size(), 4), putLE(chunk, 0, 4), putLE(chunk, utf8 ? 1u << 8 : 0, 4);
    putLE(chunk, stringsStart, 4), putLE(chunk, 0, 4);
    for (uint32_t offset : offsets) putLE(chunk, offset, 4);
    return chunk + data;
}

// The root element of a manifest, and how to spell it in binary XML.
struct ManifestSpec {
    std::string rootElement = "manifest";
    // An optional left empty omits its attribute altogether, which differs from an empty string.
    std::optional<std::string> package = "tv.example.player";
    std::optional<uint32_t> versionCode = 42;
    std::optional<uint32_t> versionCodeMajor;
    std::optional<std::string> versionName = "1.2.3";
    bool utf8 = false;
    bool versionCodeAsText = false;        // a raw string "42" instead of a typed integer
    bool versionNameAsReference = false;   // @string/… instead of the text
    bool strippedAttributeNames = false;   // android: names empty, known only by resource id
    // When false the chunk of ids is left out, and the version attributes can be recognised by
    // name only.
    bool resourceMap = true;
    std::vector<std::string> extraElementsBefore;  // elements (closed at once) before the root
};

// Stands for "no entry" wherever a string index is expected: no namespace, no raw text, no
// comment.
inline constexpr uint32_t kAxmlNone = 0xFFFFFFFF;

// A compiled manifest: string pool, resource map, the android namespace, the root element with
// its attributes, its end, the namespace's end.
inline std::string binaryManifest(const ManifestSpec& spec) {
    // Attribute names with resource ids come first in the pool, parallel to the resource map.
    std::vector<std::string> strings;
    // ids[i] belongs to strings[i], so every androidName call must come before the first plain
    // add.
    std::vector<uint32_t> ids;
    // Equal strings are not merged; each call returns a new index.
    auto add = [&](const std::string& s) {
        strings.push_back(s);
        return static_cast<uint32_t>(strings.size() - 1);
    };
    // A stripped name still takes its slot as an empty string, otherwise later indexes would no
    // longer match their ids.
    auto androidName = [&](const std::string& name, uint32_t id) {
        ids.push_back(id);
        return add(spec.strippedAttributeNames ? "" : name);
    };
    // These three always take indexes 0 to 2, even when the spec leaves the attribute itself out.
    const uint32_t versionCodeName = androidName("versionCode", 0x0101021B);
    const uint32_t versionNameName = androidName("versionName", 0x0101021C);
    const uint32_t versionCodeMajorName = androidName("versionCodeMajor", 0x01010576);
    const uint32_t prefix = add("android");
    const uint32_t uri = add("http://schemas.android.com/apk/res/android");
    const uint32_t root = add(spec.rootElement);
    const uint32_t packageName = add("package");
    std::vector<uint32_t> extras;
    for (const auto& e : spec.extraElementsBefore) extras.push_back(add(e));

    // ns, name and raw are string indexes. The type decides how data is read: 0x03 a string index,
    // 0x10 a decimal integer, 0x01 a resource reference.
    struct Attribute {
        uint32_t ns, name, raw;
        uint8_t type;
        uint32_t data;
    };
    std::vector<Attribute> attributes;
    if (spec.package) {
        uint32_t value = add(*spec.package);
        attributes.push_back({kAxmlNone, packageName, value, 0x03, value});
    }
    if (spec.versionCode) {
        if (spec.versionCodeAsText) {
            uint32_t value = add(std::to_string(*spec.versionCode));
            attributes.push_back({uri, versionCodeName, value, 0x03, value});
        } else {
            attributes.push_back({uri, versionCodeName, kAxmlNone, 0x10, *spec.versionCode});
        }
    }
    if (spec.versionCodeMajor) attributes.push_back({uri, versionCodeMajorName, kAxmlNone, 0x10, *spec.versionCodeMajor});
    if (spec.versionName) {
        if (spec.versionNameAsReference) {
            // Data is a resource id here, not a string index, so the manifest alone does not yield
            // the version name.
            attributes.push_back({uri, versionNameName, kAxmlNone, 0x01, 0x7F0A0001});
        } else {
            uint32_t value = add(*spec.versionName);
            attributes.push_back({uri, versionNameName, value, 0x03, value});
        }
    }

    // The 16-byte header shared by all XML nodes. The caller must append exactly bodySize bytes,
    // since the chunk's size is fixed here.
    auto node = [](uint16_t type, uint32_t bodySize) {
        std::string chunk;
        putLE(chunk, type, 2), putLE(chunk, 16, 2), putLE(chunk, 16 + bodySize, 4);
        putLE(chunk, 1, 4), putLE(chunk, kAxmlNone, 4);  // line number, comment
        return chunk;
    };
    auto startElement = [&](uint32_t name, const std::vector<Attribute>& list) {
        // Twenty fixed bytes plus twenty per attribute: two attributes make a body of 60 and a
        // chunk of 76.
        std::string chunk = node(0x0102, 20 + 20 * static_cast<uint32_t>(list.size()));
        putLE(chunk, kAxmlNone, 4), putLE(chunk, name, 4);
        // Where the attributes start, counted from the end of the node header, then the size of
        // one and their number.
        putLE(chunk, 20, 2), putLE(chunk, 20, 2), putLE(chunk, list.size(), 2);
        putLE(chunk, 0, 2), putLE(chunk, 0, 2), putLE(chunk, 0, 2);
        for (const auto& a : list) {
            putLE(chunk, a.ns, 4), putLE(chunk, a.name, 4), putLE(chunk, a.raw, 4);
            // The typed value: its own size of 8, a zero byte, the type, the data.
            putLE(chunk, 8, 2), putLE(chunk, 0, 1), putLE(chunk, a.type, 1), putLE(chunk, a.data, 4);
        }
        return chunk;
    };
    auto endElement = [&](uint32_t name) {
        std::string chunk = node(0x0103, 8);
        putLE(chunk, kAxmlNone, 4), putLE(chunk, name, 4);
        return chunk;
    };
    auto namespaceChunk = [&](uint16_t type) {
        std::string chunk = node(type, 8);
        putLE(chunk, prefix, 4), putLE(chunk, uri, 4);
        return chunk;
    };

    // The pool is written only now because every add must have happened; a string added later
    // would have an index but no text.
    std::string body = stringPoolChunk(strings, spec.utf8);
    if (spec.resourceMap) {
        putLE(body, 0x0180, 2), putLE(body, 8, 2), putLE(body, 8 + 4 * ids.size(), 4);
        for (uint32_t id : ids) putLE(body, id, 4);
    }
    body += namespaceChunk(0x0100);
    for (uint32_t e : extras) body += startElement(e, {}) + endElement(e);
    body += startElement(root, attributes);
    body += endElement(root);
    body += namespaceChunk(0x0101);
    std::string document;
    putLE(document, 0x0003, 2), putLE(document, 8, 2), putLE(document, 8 + body.size(), 4);
    return document + body;
}

// Raw deflate data, as a ZIP entry carries it.
inline std::string deflated(const std::string& data, int level = Z_DEFAULT_COMPRESSION) {
    z_stream z{};
    // Negative window bits leave out the zlib header and checksum, which a ZIP entry does not
    // have.
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // deflateBound gives the worst-case size, so a single call with Z_FINISH can complete the
    // stream.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int status = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    // The stream is released before the status is checked, so the throw below does not leak it.
    deflateEnd(&z);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

// Data is given uncompressed; buildZip compresses it when `deflate` is set.
struct ZipEntrySpec {
    ZipEntrySpec(std::string name, std::string data, bool deflate = true, std::string localExtra = {})
        : name(std::move(name)), data(std::move(data)), deflate(deflate), localExtra(std::move(localExtra)) {}
    std::string name;
    std::string data;
    bool deflate;
    std::string localExtra;  // extra field of the local header only (alignment padding, as zipalign adds)
};

// Where the parts of a built archive ended up, for tests that spoil one of them.
struct BuiltZip {
    // All offsets count from the start of bytes, and entry i owns element i of both vectors. They
    // hold as long as nothing is inserted or removed before them.
    std::string bytes;
    std::vector<size_t> localHeaderOffsets;
    std::vector<size_t> centralHeaderOffsets;
    size_t centralDirectoryOffset = 0;
    size_t endRecordOffset = 0;
};

// Writes the local records and collects the central directory in the same pass, then appends gap,
// directory, end record and comment. Names are not checked for duplicates, and an empty list still
// gives a valid end record.
inline BuiltZip buildZip(const std::vector<ZipEntrySpec>& entries, const std::string& comment = "",
                         const std::string& gapBeforeDirectory = "") {
    BuiltZip zip;
    std::string directory;
    std::vector<size_t> directoryOffsets;
    for (const auto& entry : entries) {
        const std::string payload = entry.deflate ? deflated(entry.data) : entry.data;
        // The checksum covers the uncompressed data, whichever method is used.
        const uint32_t crc = crc32(entry.data);
        const uint16_t method = entry.deflate ? 8 : 0;
        const size_t offset = zip.bytes.size();
        zip.localHeaderOffsets.push_back(offset);
        std::string& out = zip.bytes;
        putLE(out, 0x04034B50, 4), putLE(out, 20, 2), putLE(out, 0, 2), putLE(out, method, 2);
        putLE(out, 0, 2), putLE(out, 0x21, 2);  // 1980-01-01
        putLE(out, crc, 4), putLE(out, payload.size(), 4), putLE(out, entry.data.size(), 4);
        putLE(out, entry.name.size(), 2), putLE(out, entry.localExtra.size(), 2);
        out += entry.name + entry.localExtra + payload;

        // Relative to the directory for now, as its place in the archive is known only after the
        // last entry and the gap.
        directoryOffsets.push_back(directory.size());
        putLE(directory, 0x02014B50, 4), putLE(directory, 20, 2), putLE(directory, 20, 2), putLE(directory, 0, 2);
        putLE(directory, method, 2), putLE(directory, 0, 2), putLE(directory, 0x21, 2);
        putLE(directory, crc, 4), putLE(directory, payload.size(), 4), putLE(directory, entry.data.size(), 4);
        putLE(directory, entry.name.size(), 2), putLE(directory, 0, 2), putLE(directory, 0, 2);
        // The last field points back to the entry's local header.
        putLE(directory, 0, 2), putLE(directory, 0, 2), putLE(directory, 0, 4), putLE(directory, offset, 4);
        directory += entry.name;
    }
    zip.bytes += gapBeforeDirectory;  // where a signing block would sit
    // Taken after the gap, so the end record leads a reader straight to the directory.
    zip.centralDirectoryOffset = zip.bytes.size();
    for (size_t at : directoryOffsets) zip.centralHeaderOffsets.push_back(zip.centralDirectoryOffset + at);
    zip.bytes += directory;
    zip.endRecordOffset = zip.bytes.size();
    putLE(zip.bytes, 0x06054B50, 4), putLE(zip.bytes, 0, 2), putLE(zip.bytes, 0, 2);
    // Entry counts for this disk and for the whole archive; two bytes each limit them to 65535.
    putLE(zip.bytes, entries.size(), 2), putLE(zip.bytes, entries.size(), 2);
    putLE(zip.bytes, directory.size(), 4), putLE(zip.bytes, zip.centralDirectoryOffset, 4);
    putLE(zip.bytes, comment.size(), 2);
    zip.bytes += comment;
    return zip;
}

// A package with a compiled manifest and a little more, as a packager writes one.
inline std::string apkBytes(const ManifestSpec& spec = {}, bool deflateManifest = true) {
    // Covers both storage methods: the dex entry is deflated, the resource table stored, and the
    // manifest follows the parameter.
    return buildZip({{"AndroidManifest.xml", binaryManifest(spec), deflateManifest},
                     {"classes.dex", std::string(3000, 'd')},
                     {"resources.arsc", std::string(100, 'r'), false}})
        .bytes;
}

// A package whose compiled manifest names `package` and `versionCode`, for tests that install it.
inline std::string apkWithManifest(const std::string& package, int32_t versionCode = 1) {
    ManifestSpec spec;
    spec.package = package;
    // The cast keeps the bits, so -1 is written as 0xFFFFFFFF.
    spec.versionCode = static_cast<uint32_t>(versionCode);
    spec.versionName.reset();
    return apkBytes(spec);
}

// A view, not a copy: the string must outlive the span and stay unmodified, so a temporary serves
// only within the same full expression.
inline std::span<const uint8_t> bytesOf(const std::string& text) {
    return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace kestro::testing
