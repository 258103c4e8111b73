/*
 * Checks the manifest reader, the package name rule and the ZIP entry reader against input built
 * in memory. Binary manifests come from the binaryManifest() helper and go through read() whole,
 * patched at equal length, cut short or with random bytes overwritten; the result is a variant, so
 * a test first settles which alternative it holds. ZIP archives are built as strings, stored or
 * deflated, and written to a temporary folder because zipEntry() takes a path. The deflated form
 * starts as a stored archive of already compressed bytes whose headers are then rewritten.
 */
#include "tvbox/binary_manifest.h"

#include "tvbox/shell_zip.h"

#include "../../support/binary_manifest.h"
#include "../../support/temp_dir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <random>

namespace kestro::tvbox {
namespace {

using kestro::testing::binaryManifest;
using kestro::testing::PoolEncoding;

// The span points into `text` and owns nothing, so the string must outlive its use; read() meets
// this because its argument lives until the call returns.
std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::variant<ManifestInfo, ManifestError> read(const std::string& xml) { return readBinaryManifest(bytesOf(xml)); }

// Replaces the first occurrence of `from` (the same length as `to`) in the bytes.
std::string patched(std::string xml, const std::string& from, const std::string& to) {
    // Equal lengths keep the sizes and offsets inside the binary format true, so only the name
    // differs. A missing `from` throws, or else a case would quietly run on unpatched bytes.
    auto at = xml.find(from);
    if (at == std::string::npos) throw std::runtime_error("nothing to patch: " + from);
    return xml.replace(at, from.size(), to);
}

// "abc" as the UTF-16 pool stores it.
std::string utf16(const std::string& ascii) {
    std::string out;
    // The low byte comes first and the high byte is zero, so "ab" becomes 61 00 62 00. This holds
    // for ASCII only.
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
}

TEST(BinaryManifest, ReadsThePackageAndVersionCode) {
    // 10 + 200 = 210 characters, past the 127 that a one-byte length in a UTF-8 pool can express,
    // so the two-byte form of the length is read as well.
    const std::string longName = "tv.kestro." + std::string(200, 'a');
    struct Case {
        std::string name;
        std::string xml;
        std::string package;
        int64_t versionCode;
    };
    // A manifest without a version code is still usable and reads as 0. The emoji needs a
    // surrogate pair in the UTF-16 pool and comes back as four UTF-8 bytes.
    const Case cases[] = {
        {"UTF-16 pool", binaryManifest("io.appium.settings", 57), "io.appium.settings", 57},
        {"UTF-8 pool", binaryManifest("tv.kestro.demo", 3, PoolEncoding::utf8), "tv.kestro.demo", 3},
        {"no version code", binaryManifest("tv.kestro.demo", std::nullopt), "tv.kestro.demo", 0},
        {"largest version code", binaryManifest("tv.kestro.demo", 2100000000), "tv.kestro.demo", 2100000000},
        {"long name, UTF-8", binaryManifest(longName, 1, PoolEncoding::utf8), longName, 1},
        {"long name, UTF-16", binaryManifest(longName, 1), longName, 1},
        {"characters beyond ASCII", binaryManifest("tv.电视.😀", 1), "tv.电视.😀", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = read(c.xml);
        // The message after << is evaluated only on failure, when the variant does hold a
        // ManifestError; on success std::get would throw here.
        ASSERT_TRUE(std::holds_alternative<ManifestInfo>(result)) << std::get<ManifestError>(result).message;
        EXPECT_EQ(std::get<ManifestInfo>(result).package, c.package);
        EXPECT_EQ(std::get<ManifestInfo>(result).versionCode, c.versionCode);
    }
}

TEST(BinaryManifest, SaysWhyAManifestCannotBeUsed) {
    const std::string good = binaryManifest("tv.kestro.demo", 1);
    struct Case {
        std::string name;
        std::string xml;
        ManifestError::Kind kind;
    };
    // The header case passes its length, 4 + 8 = 12, because the literal has zero bytes that would
    // otherwise end the string early. The patched names match in length: eight letters for
    // "activity", seven for "pakkage".
    const Case cases[] = {
        {"text XML", "<manifest package=\"tv.kestro.demo\"/>", ManifestError::Kind::unreadable},
        {"empty", "", ManifestError::Kind::unreadable},
        {"a header and nothing else", std::string("\x03\x00\x08\x00manifest", 12), ManifestError::Kind::unreadable},
        {"total size beyond the bytes", good.substr(0, good.size() - 1), ManifestError::Kind::unreadable},
        {"first element is not <manifest>", patched(good, utf16("manifest"), utf16("activity")),
         ManifestError::Kind::malformed},
        {"no package attribute", patched(good, utf16("package"), utf16("pakkage")), ManifestError::Kind::noPackage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = read(c.xml);
        ASSERT_TRUE(std::holds_alternative<ManifestError>(result));
        EXPECT_EQ(std::get<ManifestError>(result).kind, c.kind) << std::get<ManifestError>(result).message;
    }
}

// A package's manifest comes from whoever built the package. Cut short anywhere or with bytes
// changed, it must give an error or a result, never a read outside the bytes (which ASan in CI
// would report) or a crash.
TEST(BinaryManifest, HostileBytesGiveAnErrorNotACrash) {
    for (PoolEncoding encoding : {PoolEncoding::utf16, PoolEncoding::utf8}) {
        const std::string good = binaryManifest("tv.kestro.demo", 7, encoding);
        // Tries each proper prefix, from no bytes up to one short of the whole, and none of them
        // may be accepted.
        for (size_t length = 0; length < good.size(); ++length) {
            EXPECT_TRUE(std::holds_alternative<ManifestError>(read(good.substr(0, length)))) << length;
        }
        // A fixed seed repeats the same changes on each run, so a failing round can be reproduced.
        std::mt19937 random(12345);
        for (int round = 0; round < 20000; ++round) {
            std::string bad = good;
            // Rounds 0, 1, 2 and 3 overwrite 1, 2, 3 and 4 bytes, then the cycle repeats. Fewer
            // may really differ, since a position or a value can come up twice.
            const int changes = 1 + round % 4;
            for (int k = 0; k < changes; ++k) {
                bad[random() % bad.size()] = static_cast<char>(random() % 256);
            }
            auto result = read(bad);  // any outcome but a crash
            if (auto* info = std::get_if<ManifestInfo>(&result)) EXPECT_LE(info->package.size(), bad.size());
        }
    }
}

TEST(BinaryManifest, PackageNamesFollowAndroidsRule) {
    // Accepted names have at least two parts joined by dots, each starting with a letter and going
    // on with ASCII letters, digits or underscores.
    for (const char* good : {"io.appium.settings", "tv.kestro.demo", "a.b", "A1.b_2.C"}) {
        EXPECT_TRUE(isValidPackageName(good)) << good;
    }
    for (const char* bad : {"", "demo", "tv..demo", ".tv.demo", "tv.demo.", "tv.1demo", "tv.de-mo", "../../etc",
                            "tv.demo/x", "tv.电视"}) {
        EXPECT_FALSE(isValidPackageName(bad)) << bad;
    }
}

// A ZIP with one deflated entry, as packaging tools write the manifest of a real package.
std::string deflatedZip(const std::string& name, const std::string& data) {
    z_stream stream{};
    // Negative window bits make zlib write a raw deflate stream without its own header and
    // checksum, which is the form a ZIP entry holds.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound() gives the largest size the output can take, so the single Z_FINISH call below
    // has room to complete; the excess is cut off afterwards.
    std::string compressed(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
    stream.avail_out = static_cast<uInt>(compressed.size());
    deflate(&stream, Z_FINISH);
    compressed.resize(stream.total_out);
    deflateEnd(&stream);

    // The stored archive's layout, with the method and sizes of a deflated entry put in.
    std::string zip = kestro::testing::storedZip({{name, compressed}});
    // Writes the lowest byte first, as ZIP fields are laid out: the value 8 at width 2 becomes 08
    // 00.
    auto put = [&](size_t at, uint32_t value, int width) {
        for (int k = 0; k < width; ++k) zip[at + k] = static_cast<char>(value >> (8 * k));
    };
    // The checksum covers the data before compression, whereas storedZip() was only given the
    // compressed bytes.
    const auto crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const size_t central = zip.find("PK\x01\x02");
    for (size_t header : {size_t(0), central}) {
        const size_t shift = header == 0 ? 0 : 2;  // the central header has one more field in front
        put(header + 8 + shift, 8, 2);             // method: deflated
        put(header + 14 + shift, crc, 4);
        // This is the uncompressed size, at 22 in the local header and 24 in the central one. The
        // compressed size just before it stays, as storedZip() already saw the compressed bytes.
        put(header + 22 + shift, static_cast<uint32_t>(data.size()), 4);
    }
    return zip;
}

TEST(ZipEntry, ReadsStoredAndDeflatedEntriesAndRefusesWhatDoesNotAddUp) {
    const auto folder = kestro::testing::makeTempDir("kestro-zip");
    const std::string manifest = binaryManifest("tv.kestro.demo", 9);
    auto write = [&](const std::string& name, const std::string& content) {
        auto path = folder / name;
        kestro::testing::writeFileBytes(path, content);
        return path;
    };
    const auto stored = write("stored.apk", kestro::testing::storedZip({{"AndroidManifest.xml", manifest}}));
    const auto deflated = write("deflated.apk", deflatedZip("AndroidManifest.xml", manifest));
    EXPECT_EQ(zipEntry(stored, "AndroidManifest.xml", 1 << 20), manifest);
    EXPECT_EQ(zipEntry(deflated, "AndroidManifest.xml", 1 << 20), manifest);
    EXPECT_EQ(zipEntry(deflated, "classes.dex", 1 << 20), std::nullopt);
    // A limit one byte below the real size tests the boundary itself.
    EXPECT_EQ(zipEntry(deflated, "AndroidManifest.xml", manifest.size() - 1), std::nullopt) << "larger than allowed";

    std::string lying = deflatedZip("AndroidManifest.xml", manifest);
    const size_t central = lying.find("PK\x01\x02");
    // Offset 24 is the low byte of the uncompressed size, in the central header alone; the local
    // header keeps the true value.
    lying[central + 24] = static_cast<char>(lying[central + 24] + 1);  // one byte more than inflates
    EXPECT_EQ(zipEntry(write("lying.apk", lying), "AndroidManifest.xml", 1 << 20), std::nullopt);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kestro::tvbox
