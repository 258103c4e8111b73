#pragma once

// Files that tests hand to the client or the virtual box, and the digests the box reports.

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::testing {

inline uint32_t crc32(std::string_view data) {
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// A ZIP archive with uncompressed entries: the smallest thing that is a package to the box's
// package manager, which looks for AndroidManifest.xml in the central directory.
inline std::string storedZip(const std::vector<std::pair<std::string, std::string>>& entries,
                             const std::string& comment = "") {
    auto put = [](std::string& out, uint32_t value, int width) {
        for (int k = 0; k < width; ++k) out += static_cast<char>((value >> (8 * k)) & 0xFF);
    };
    std::string zip;
    std::string directory;
    for (const auto& [name, data] : entries) {
        const uint32_t offset = static_cast<uint32_t>(zip.size());
        const uint32_t crc = crc32(data);
        const uint32_t size = static_cast<uint32_t>(data.size());
        put(zip, 0x04034B50, 4);  // "PK\3\4"
        put(zip, 20, 2), put(zip, 0, 2), put(zip, 0, 2), put(zip, 0, 2), put(zip, 0x21, 2);  // stored, 1980-01-01
        put(zip, crc, 4), put(zip, size, 4), put(zip, size, 4);
        put(zip, static_cast<uint32_t>(name.size()), 2), put(zip, 0, 2);
        zip += name + data;

        put(directory, 0x02014B50, 4);  // "PK\1\2"
        put(directory, 20, 2), put(directory, 20, 2), put(directory, 0, 2), put(directory, 0, 2);
        put(directory, 0, 2), put(directory, 0x21, 2);
        put(directory, crc, 4), put(directory, size, 4), put(directory, size, 4);
        put(directory, static_cast<uint32_t>(name.size()), 2);
        put(directory, 0, 2), put(directory, 0, 2), put(directory, 0, 2), put(directory, 0, 2);
        put(directory, 0, 4), put(directory, offset, 4);
        directory += name;
    }
    const uint32_t directoryOffset = static_cast<uint32_t>(zip.size());
    zip += directory;
    put(zip, 0x06054B50, 4);  // "PK\5\6"
    put(zip, 0, 2), put(zip, 0, 2);
    put(zip, static_cast<uint32_t>(entries.size()), 2), put(zip, static_cast<uint32_t>(entries.size()), 2);
    put(zip, static_cast<uint32_t>(directory.size()), 4), put(zip, directoryOffset, 4);
    put(zip, static_cast<uint32_t>(comment.size()), 2);
    zip += comment;
    return zip;
}

inline std::string minimalApk() { return storedZip({{"AndroidManifest.xml", "<manifest/>"}}); }

// A package of about `payload` bytes: the manifest and a second entry of random bytes (the same
// for the same seed), so nothing along the way can shrink or fake it.
inline std::string apkWithPayload(size_t payload, uint64_t seed = 42) {
    std::mt19937_64 random(seed);
    std::string blob(payload, '\0');
    for (size_t i = 0; i < payload; i += 8) {
        uint64_t value = random();
        for (size_t k = 0; k < 8 && i + k < payload; ++k) blob[i + k] = static_cast<char>(value >> (8 * k));
    }
    return storedZip({{"AndroidManifest.xml", "<manifest package=\"tv.test\"/>"}, {"assets/blob.bin", std::move(blob)}});
}

inline void writeFileBytes(const std::filesystem::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string lowercaseHex(const unsigned char* bytes, size_t size) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 15]);
    }
    return out;
}

// Lowercase hex SHA-256, as the box reports pushed files.
inline std::string sha256Hex(std::span<const uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return lowercaseHex(digest, size);
}
inline std::string sha256Hex(std::string_view text) {
    return sha256Hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

inline std::string sha256OfFile(const std::filesystem::path& file) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::ifstream in(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        EVP_DigestUpdate(context, block.data(), static_cast<size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, digest, &size);
    EVP_MD_CTX_free(context);
    return lowercaseHex(digest, size);
}

}  // namespace kestro::testing
