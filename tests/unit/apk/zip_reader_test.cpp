/*
 * Builds ZIP archives in memory and checks what the reader makes of them, whole or damaged. Damage
 * is judged in two stages: faults in the end record or directory must surface when the ZipReader
 * is constructed, while faults in one entry's header or data must let construction succeed and
 * surface in read. The builder reports where it put the headers, and the cases use those offsets
 * to overwrite single fields. In these tests the archive string, the source over it and the reader
 * are declared in that order, so what a reader was built on outlives it. The last two tests cover
 * the size limit and exhaustive damage.
 */
#include "apk/zip_reader.h"

#include "support/apk_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace kestro::apk {
namespace {

using testing::buildZip;
using testing::BuiltZip;
using testing::bytesOf;
using testing::setLE;
using testing::ZipEntrySpec;

// Built from the iterator range, so zero bytes inside the data are kept.
std::string textOf(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The same seed gives the same bytes on every run, because the standard fixes the output of
// mt19937; a failure can therefore be repeated. The cast keeps the low 8 bits of each number.
std::string randomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
}

// Every entry's data as read back, by name.
std::map<std::string, std::string> readAll(const std::string& archive, size_t maxSize = 1u << 24) {
    // Errors are not caught here: a ZipFormatError from the constructor or from a read ends the
    // calling test as a failure.
    platform::MemorySource source(bytesOf(archive));
    ZipReader zip(source);
    std::map<std::string, std::string> contents;
    // Assigning by name would let a repeated entry overwrite the earlier one unnoticed; a separate
    // test holds the reader to refusing such archives.
    for (const auto& entry : zip.entries()) contents[entry.name] = textOf(zip.read(entry, maxSize));
    return contents;
}

// What stands around the entries must not change what is read: extra bytes, an archive comment or
// a gap before the directory.
TEST(ZipReaderTest, ReadsStoredAndDeflatedEntriesWhateverSurroundsThem) {
    const std::string text = "<manifest>" + std::string(5000, 'x') + "</manifest>";
    const std::string noise = randomBytes(300000, 7);  // does not compress
    // In the signature case the comment imitates an end record: 4 signature bytes, 16 zeros and a
    // comment length of 0xFF 0xFF, 22 bytes in all. It claims 65535 comment bytes while just the 4
    // bytes of "tail" follow, so the search has to pass over it and go on to the real record.
    struct Case {
        const char* what;
        std::vector<ZipEntrySpec> entries;
        std::string comment;
        std::string gap;
    } cases[] = {
        {"stored and deflated", {{"AndroidManifest.xml", text, true}, {"a/b.bin", noise, false}}, "", ""},
        {"empty entries", {{"empty-stored", "", false}, {"empty-deflated", "", true}}, "", ""},
        {"aligned local headers", {{"res/raw.bin", noise, false, std::string(3, '\0')}, {"x", text, true, "ab"}}, "", ""},
        {"archive comment", {{"AndroidManifest.xml", text}}, "signed by nobody", ""},
        // A comment may hold the record's signature; a record whose comment would run past the
        // file's end is not the end record.
        {"end record signature in the comment", {{"AndroidManifest.xml", text}},
         std::string("PK\5\6", 4) + std::string(16, '\0') + "\xFF\xFF" + "tail", ""},
        {"signing block before the directory", {{"AndroidManifest.xml", text}}, "", randomBytes(4096, 3)},
        {"incompressible deflated", {{"noise", noise, true}}, "", ""},
        {"no entries", {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto archive = buildZip(c.entries, c.comment, c.gap).bytes;
        std::map<std::string, std::string> expected;
        for (const auto& e : c.entries) expected[e.name] = e.data;
        // Comparing whole maps also catches missing and surplus entries, but says nothing about
        // their order. For the archive without entries both maps are empty.
        EXPECT_EQ(readAll(archive), expected);
    }
}

// Two names differ just in case and a third has the same last component under a directory; all
// three are separate entries, so lookup neither folds case nor looks at the file name alone.
TEST(ZipReaderTest, FindsEntriesByExactName) {
    const auto archive = buildZip({{"AndroidManifest.xml", "m"}, {"androidmanifest.xml", "lower"}, {"x/AndroidManifest.xml", "nested"}}).bytes;
    platform::MemorySource source(bytesOf(archive));
    ZipReader zip(source);
    // ASSERT, because the next line dereferences the pointer; a name that is not there gives a
    // null pointer.
    ASSERT_NE(zip.find("AndroidManifest.xml"), nullptr);
    EXPECT_EQ(textOf(zip.read(*zip.find("AndroidManifest.xml"), 100)), "m");
    EXPECT_EQ(zip.find("AndroidManifest.xm"), nullptr);
    EXPECT_EQ(zip.find("ANDROIDMANIFEST.XML"), nullptr);
    EXPECT_EQ(zip.entries().size(), 3u);
}

// A spoilt archive: what to change in a good one, and the text of the error.
struct Spoil {
    const char* what;
    // Receives the whole BuiltZip, so it can change fields through the recorded offsets, resize
    // the bytes or replace the archive altogether. The offsets describe the layout as built and do
    // not follow later changes in length.
    std::function<void(BuiltZip&)> change;
    const char* error;
};

TEST(ZipReaderTest, RefusesArchivesWhoseDirectoryCannotBeTrusted) {
    // Fields are byte offsets within the end record: 4 disk number, 8 and 10 entry counts for this
    // disk and in total, 12 directory size, 16 directory offset, 20 comment length.
    auto end = [](BuiltZip& z, size_t field, uint64_t value, int width) { setLE(z.bytes, z.endRecordOffset + field, value, width); };
    // Fields are byte offsets within the first entry's directory header, among them 24
    // uncompressed size, 28 name length, 30 extra length and 32 comment length.
    auto central = [](BuiltZip& z, size_t field, uint64_t value, int width) {
        setLE(z.bytes, z.centralHeaderOffsets[0] + field, value, width);
    };
    // Some cases change two fields so that the intended check is the one that fails. The entry
    // count of 3 is written to both counts, since unequal counts are refused as a split archive.
    // In the wrapping case 0xFFFFFFF0 + 0x20 is 0x100000010, which 32-bit arithmetic would reduce
    // to 0x10, a position that looks valid. The empty name gives its 19 bytes to the extra field,
    // so the next header stays where it was.
    const Spoil cases[] = {
        {"empty file", [](BuiltZip& z) { z.bytes.clear(); }, "文件太短，不是 ZIP 文件"},
        {"a PNG", [](BuiltZip& z) { z.bytes = "\x89PNG\r\n\x1a\n" + std::string(200, '\0'); }, "找不到 ZIP 目录，不是 ZIP 文件"},
        {"end record cut short", [](BuiltZip& z) { z.bytes.resize(z.bytes.size() - 1); }, "找不到 ZIP 目录，不是 ZIP 文件"},
        {"comment longer than the file", [&](BuiltZip& z) { end(z, 20, 1, 2); }, "找不到 ZIP 目录，不是 ZIP 文件"},
        {"directory offset past the end record", [&](BuiltZip& z) { end(z, 16, z.endRecordOffset + 1, 4); }, "ZIP 目录的位置超出了文件"},
        {"directory size past the end record", [&](BuiltZip& z) { end(z, 12, 0x7FFFFFFF, 4); }, "ZIP 目录的位置超出了文件"},
        {"offset and size that wrap", [&](BuiltZip& z) { end(z, 16, 0xFFFFFFF0, 4), end(z, 12, 0x20, 4); }, "ZIP 目录的位置超出了文件"},
        {"ZIP64 entry count", [&](BuiltZip& z) { end(z, 8, 0xFFFF, 2), end(z, 10, 0xFFFF, 2); }, "不支持 ZIP64 格式的文件"},
        {"ZIP64 directory offset", [&](BuiltZip& z) { end(z, 16, 0xFFFFFFFF, 4); }, "不支持 ZIP64 格式的文件"},
        {"second disk", [&](BuiltZip& z) { end(z, 4, 1, 2); }, "不支持分卷的 ZIP 文件"},
        {"entries on this disk differ", [&](BuiltZip& z) { end(z, 8, 1, 2); }, "不支持分卷的 ZIP 文件"},
        {"more entries than the directory holds", [&](BuiltZip& z) { end(z, 8, 3, 2), end(z, 10, 3, 2); }, "ZIP 目录损坏"},
        {"directory signature", [&](BuiltZip& z) { central(z, 0, 0x02014B51, 4); }, "ZIP 目录损坏"},
        {"name runs past the directory", [&](BuiltZip& z) { central(z, 28, 0xFFFF, 2); }, "ZIP 目录损坏"},
        {"comment runs past the directory", [&](BuiltZip& z) { central(z, 32, 0x1000, 2); }, "ZIP 目录损坏"},
        {"empty name", [&](BuiltZip& z) {
             // The name's bytes move to the extra field, so the record keeps its length.
             central(z, 30, 19, 2), central(z, 28, 0, 2);
         }, "ZIP 目录里有名字不对的项"},
        {"ZIP64 entry sizes", [&](BuiltZip& z) { central(z, 24, 0xFFFFFFFF, 4); }, "不支持 ZIP64 格式的文件"},
        {"repeated name", [&](BuiltZip& z) { z = buildZip({{"AndroidManifest.xml", "one"}, {"AndroidManifest.xml", "two"}}); },
         "ZIP 里有重名的项"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new archive for each case, because the change works in place. It has two entries,
        // which is why a count of 1 or 3 contradicts it.
        auto zip = buildZip({{"AndroidManifest.xml", "manifest"}, {"classes.dex", "dex"}});
        c.change(zip);
        platform::MemorySource source(bytesOf(zip.bytes));
        try {
            // Construction alone must throw; no entry is read.
            ZipReader reader(source);
            ADD_FAILURE() << "accepted";
        } catch (const ZipFormatError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(ZipReaderTest, RefusesEntriesWhoseDataCannotBeTrusted) {
    // 32 characters and 2000 spaces, 2032 bytes in all: well under the 65536-byte limit used
    // below, and repetitive enough to deflate to far less.
    const std::string content = "<manifest package=\"tv.example\"/>" + std::string(2000, ' ');
    auto central = [](BuiltZip& z, size_t field, uint64_t value, int width) {
        setLE(z.bytes, z.centralHeaderOffsets[0] + field, value, width);
    };
    // Fields within the local header: 26 name length, 28 extra length, and the name itself from
    // 30. The case with a different name length writes 18 and 1, which still add up to 19, so the
    // data's start does not move and the mismatch is all there is to find.
    auto local = [](BuiltZip& z, size_t field, uint64_t value, int width) { setLE(z.bytes, z.localHeaderOffsets[0] + field, value, width); };
    // Changes the sizes in the directory and leaves the local header alone; the expected errors
    // follow from the directory's values.
    auto sizes = [&](BuiltZip& z, uint64_t compressed, uint64_t uncompressed) {
        central(z, 20, compressed, 4), central(z, 24, uncompressed, 4);
    };
    // Lets a case restate the true compressed size while altering the other one: 2031 makes the
    // data inflate to more than stated, 2033 to less. Halving the compressed size instead cuts the
    // stream off before its end.
    const size_t deflatedSize = testing::deflated(content).size();
    struct Case {
        Spoil spoil;
        // Whether the entry is deflated or stored. Both methods need the checksum test, while
        // unequal sizes are an error in themselves for stored data. With a single stored entry and
        // no gap, the byte before the directory is the last data byte, so flipping a bit there
        // leaves the lengths right and the checksum wrong. In the spoilt stream 0x07 is binary
        // 111: the final-block bit, then type 3.
        bool deflate;
    } cases[] = {
        {{"header offset past the directory", [&](BuiltZip& z) { central(z, 42, z.centralDirectoryOffset + 1, 4); }, "ZIP 项的位置超出了文件"}, true},
        {{"header overlapping the directory", [&](BuiltZip& z) { central(z, 42, z.centralDirectoryOffset - 10, 4); }, "ZIP 项的位置超出了文件"}, true},
        {{"local signature", [&](BuiltZip& z) { local(z, 0, 0x04034B51, 4); }, "ZIP 项的头损坏"}, true},
        {{"local name differs", [&](BuiltZip& z) { z.bytes[z.localHeaderOffsets[0] + 30] = 'a'; }, "ZIP 项的头和目录不一致"}, true},
        {{"local name length differs", [&](BuiltZip& z) { local(z, 26, 18, 2), local(z, 28, 1, 2); }, "ZIP 项的头和目录不一致"}, true},
        {{"local extra runs into the directory", [&](BuiltZip& z) { local(z, 28, 0xFFFF, 2); }, "ZIP 项的数据超出了文件"}, true},
        {{"data runs into the directory", [&](BuiltZip& z) { central(z, 20, 0x7FFFFFFF, 4); }, "ZIP 项的数据超出了文件"}, true},
        {{"encrypted", [&](BuiltZip& z) { central(z, 8, 1, 2); }, "ZIP 项已加密"}, true},
        {{"bzip2", [&](BuiltZip& z) { central(z, 10, 12, 2); }, "ZIP 项的压缩方式不支持（12）"}, true},
        {{"larger than allowed", [&](BuiltZip& z) { central(z, 24, 1u << 20, 4); }, "ZIP 项太大"}, true},
        {{"stored sizes differ", [&](BuiltZip& z) { central(z, 24, content.size() - 1, 4); }, "ZIP 项的长度不一致"}, false},
        {{"stored checksum", [&](BuiltZip& z) { central(z, 16, 0x12345678, 4); }, "ZIP 项的校验和不对"}, false},
        {{"stored data changed", [&](BuiltZip& z) { z.bytes[z.centralDirectoryOffset - 1] ^= 1; }, "ZIP 项的校验和不对"}, false},
        {{"deflated checksum", [&](BuiltZip& z) { central(z, 16, 0x12345678, 4); }, "ZIP 项的校验和不对"}, true},
        {{"inflates to more than stated", [&](BuiltZip& z) { sizes(z, deflatedSize, content.size() - 1); }, "ZIP 项解压后比标明的长"}, true},
        {{"inflates to less than stated", [&](BuiltZip& z) { sizes(z, deflatedSize, content.size() + 1); }, "ZIP 项解压后比标明的短"}, true},
        {{"deflate data cut short", [&](BuiltZip& z) { sizes(z, deflatedSize / 2, content.size()); }, "ZIP 项的数据不完整"}, true},
        {{"no deflate data", [&](BuiltZip& z) { sizes(z, 0, content.size()); }, "ZIP 项的数据不完整"}, true},
        {{"deflate data spoilt", [&](BuiltZip& z) {
              // A block type of 3 does not exist.
              z.bytes[z.localHeaderOffsets[0] + 30 + 19] = static_cast<char>(0x07);
          }, "ZIP 项的数据损坏"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spoil.what);
        auto zip = buildZip({{"AndroidManifest.xml", content, c.deflate}});
        c.spoil.change(zip);
        platform::MemorySource source(bytesOf(zip.bytes));
        // Outside the try block on purpose: the directory must still be accepted, and an exception
        // here is a failure rather than the expected refusal.
        ZipReader reader(source);
        ASSERT_EQ(reader.entries().size(), 1u);
        try {
            // The limit of 65536 bytes is what the stated size of 1 << 20 exceeds in the case for
            // entries that are too large.
            reader.read(reader.entries()[0], 1u << 16);
            ADD_FAILURE() << "accepted";
        } catch (const ZipFormatError& e) {
            EXPECT_EQ(std::string(e.what()), c.spoil.error);
        }
    }
}

TEST(ZipReaderTest, TheSizeLimitHoldsAgainstADeflateBomb) {
    // 16 MiB of zeros deflate to about 16 KiB; a limit of 1 MiB refuses it before inflating.
    const std::string zeros(16u << 20, '\0');
    const auto archive = buildZip({{"AndroidManifest.xml", zeros}}).bytes;
    platform::MemorySource source(bytesOf(archive));
    ZipReader zip(source);
    EXPECT_THROW(zip.read(zip.entries()[0], 1u << 20), ZipFormatError);
    // The limit is inclusive: a limit equal to the entry's size, 16777216 bytes, lets it through.
    // The reader also remains usable after the refused read.
    EXPECT_EQ(zip.read(zip.entries()[0], zeros.size()).size(), zeros.size());
}

// The archive has a deflated entry, a stored entry and a comment, so the changes reach both read
// paths and every kind of header. As with the manifest, either outcome will do as long as nothing
// but a ZipFormatError is thrown.
TEST(ZipReaderTest, EveryTruncationAndEveryByteChangeIsAnErrorOrAResultNeverACrash) {
    const auto archive =
        buildZip({{"AndroidManifest.xml", std::string(300, 'm')}, {"b", "stored", false}}, "comment").bytes;
    auto attempt = [](const std::string& bytes) {
        platform::MemorySource source(bytesOf(bytes));
        try {
            ZipReader zip(source);
            // The first entry that fails ends the attempt. The limit of 4096 leaves room for the
            // 300 bytes of the larger entry, so undamaged entries are read in full.
            for (const auto& entry : zip.entries()) zip.read(entry, 4096);
        } catch (const ZipFormatError&) {
        }
    };
    for (size_t length = 0; length < archive.size(); ++length) attempt(archive.substr(0, length));
    for (size_t at = 0; at < archive.size(); ++at) {
        for (uint8_t value : {0x00, 0xFF, 0x80}) {
            std::string spoilt = archive;
            // 0x00 and 0xFF are written as they are, while 0x80 stands for flipping the top bit:
            // 'm', 0x6D, becomes 0xED. The flip is sure to change the byte, which a fixed value
            // may not.
            spoilt[at] = static_cast<char>(value == 0x80 ? spoilt[at] ^ 0x80 : value);
            attempt(spoilt);
        }
    }
}

}  // namespace
}  // namespace kestro::apk
