/*
 * Builds compiled manifests in memory, hands their bytes to the manifest reader, and checks that
 * the outcome is either the expected package and version or a ManifestError. Good documents come
 * from a ManifestSpec that a case adjusts before building; damaged ones are built first and then
 * have single header fields overwritten at fixed offsets. An exhaustive pass over truncations and
 * byte changes then covers positions that the hand-written cases do not name. The string pool and
 * the package name check, on which the manifest tests also lean, get tests of their own at the
 * end.
 */
#include "apk/binary_xml.h"

#include "apk/package_name.h"
#include "apk/string_pool.h"

#include "support/apk_builder.h"

#include <gtest/gtest.h>

namespace kestro::apk {
namespace {

using testing::binaryManifest;
using testing::bytesOf;
using testing::ManifestSpec;

// Documents are kept as std::string so that cases can cut and overwrite them; this is the one
// place where they become the byte view the reader takes.
ManifestInfo read(const std::string& document) { return readBinaryManifest(bytesOf(document)); }

// A fresh ManifestSpec describes package tv.example.player, version code 42 and name 1.2.3, so a
// case states just its difference. Changing those defaults in the builder would break most rows
// here. For the major version code, 2 goes into the upper 32 bits and 5 into the lower: (2 << 32)
// | 5 = 8589934597, which needs the 64-bit result type.
TEST(BinaryXmlTest, ReadsPackageAndVersionInEveryForm) {
    struct Case {
        const char* what;
        std::function<void(ManifestSpec&)> change;
        std::string package;
        // An empty optional means that the manifest gives no usable value, which is not an error.
        // A version name stored as a resource reference also ends up empty, while the version code
        // beside it is still read.
        std::optional<int64_t> versionCode;
        std::optional<std::string> versionName;
    } cases[] = {
        {"UTF-16 pool", [](ManifestSpec&) {}, "tv.example.player", 42, "1.2.3"},
        {"UTF-8 pool", [](ManifestSpec& s) { s.utf8 = true; }, "tv.example.player", 42, "1.2.3"},
        {"no version", [](ManifestSpec& s) { s.versionCode.reset(), s.versionName.reset(); }, "tv.example.player", {}, {}},
        {"version name from resources", [](ManifestSpec& s) { s.versionNameAsReference = true; }, "tv.example.player", 42, {}},
        {"version code as text", [](ManifestSpec& s) { s.versionCodeAsText = true, s.versionCode = 7; }, "tv.example.player", 7, "1.2.3"},
        {"names stripped, ids kept", [](ManifestSpec& s) { s.strippedAttributeNames = true; }, "tv.example.player", 42, "1.2.3"},
        {"names only, no resource map", [](ManifestSpec& s) { s.resourceMap = false; }, "tv.example.player", 42, "1.2.3"},
        {"version code major", [](ManifestSpec& s) { s.versionCodeMajor = 2, s.versionCode = 5; }, "tv.example.player", (int64_t{2} << 32) | 5, "1.2.3"},
        {"largest version code", [](ManifestSpec& s) { s.versionCode = 0x7FFFFFFF; }, "tv.example.player", 0x7FFFFFFF, "1.2.3"},
        {"Chinese and emoji, UTF-16", [](ManifestSpec& s) { s.versionName = "正式版 2.0 😀"; }, "tv.example.player", 42, "正式版 2.0 😀"},
        {"Chinese and emoji, UTF-8", [](ManifestSpec& s) { s.utf8 = true, s.versionName = "正式版 2.0 😀"; }, "tv.example.player", 42, "正式版 2.0 😀"},
        // Lengths past 0x7F (UTF-8) and 0x7FFF units (UTF-16) take two length fields.
        {"long name, UTF-8", [](ManifestSpec& s) { s.utf8 = true, s.versionName = std::string(300, 'v'); }, "tv.example.player", 42, std::string(300, 'v')},
        {"long Chinese name, UTF-8", [](ManifestSpec& s) { s.utf8 = true, s.versionName = "版" + std::string(200, 'v'); }, "tv.example.player", 42, "版" + std::string(200, 'v')},
        {"long name, UTF-16", [](ManifestSpec& s) { s.versionName = std::string(40000, 'v'); }, "tv.example.player", 42, std::string(40000, 'v')},
        {"underscores and digits", [](ManifestSpec& s) { s.package = "com.tv_box.app2"; }, "com.tv_box.app2", 42, "1.2.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ManifestSpec spec;
        c.change(spec);
        const auto info = read(binaryManifest(spec));
        // EXPECT rather than ASSERT, so one run reports all three fields of a case and goes on to
        // the next case.
        EXPECT_EQ(info.packageName, c.package);
        EXPECT_EQ(info.versionCode, c.versionCode);
        EXPECT_EQ(info.versionName, c.versionName);
    }
}

// Two kinds of bad input meet here: bytes damaged after building, and documents built whole whose
// content is not acceptable. The messages are compared exactly, so rewording one in the reader
// means changing this table too.
TEST(BinaryXmlTest, RefusesWhatIsNotACompiledManifest) {
    // Overwrites bytes of the finished default document. Nothing is recomputed afterwards, so
    // sizes and offsets elsewhere still describe the undamaged layout and a case tests one
    // inconsistency at a time.
    auto spoil = [](std::function<void(std::string&)> change) {
        std::string document = binaryManifest({});
        change(document);
        return document;
    };
    // Changes the description before building, so the chunk layout is consistent and the refusal
    // has to come from the content, such as a wrong root element or package name.
    auto spec = [](std::function<void(ManifestSpec&)> change) {
        ManifestSpec s;
        change(s);
        return binaryManifest(s);
    };
    // The string pool starts right after the document's 8-byte header.
    constexpr size_t pool = 8;
    // Offsets are relative to the pool chunk: its size is at +4, the string count at +8, the start
    // of the string data at +20, and the table of 4-byte string offsets begins at +28. So pool +
    // 28 + 4 * 5 = 56 is where the sixth string's offset lies in the document.
    struct Case {
        const char* what;
        std::string document;
        const char* error;
    } cases[] = {
        {"empty", "", "清单不是编译过的二进制 XML"},
        {"text XML", "<manifest package=\"tv.example\"/>", "清单不是编译过的二进制 XML"},
        {"document size past the end", spoil([](std::string& d) { testing::setLE(d, 4, d.size() + 1, 4); }), "清单的结构损坏"},
        {"document header too small", spoil([](std::string& d) { testing::setLE(d, 2, 4, 2); }), "清单的结构损坏"},
        {"chunk size past the document", spoil([](std::string& d) { testing::setLE(d, pool + 4, 0x7FFFFFF0, 4); }), "清单的结构损坏"},
        {"chunk size zero", spoil([](std::string& d) { testing::setLE(d, pool + 4, 0, 4); }), "清单的结构损坏"},
        {"string count past the pool", spoil([](std::string& d) { testing::setLE(d, pool + 8, 0x10000000, 4); }), "清单的字符串表损坏"},
        {"strings start past the pool", spoil([](std::string& d) { testing::setLE(d, pool + 20, 0x10000, 4); }), "清单的字符串表损坏"},
        {"element name offset past the pool", spoil([](std::string& d) { testing::setLE(d, pool + 28 + 4 * 5, 0x10000, 4); }), "清单的字符串表损坏"},
        {"no pool", spoil([](std::string& d) { testing::setLE(d, pool, 0x0042, 2); }), "清单里没有字符串表"},
        {"root is not manifest", spec([](ManifestSpec& s) { s.rootElement = "application"; }), "清单的第一个元素不是 manifest"},
        {"an element before manifest", spec([](ManifestSpec& s) { s.extraElementsBefore = {"uses-sdk"}; }), "清单的第一个元素不是 manifest"},
        {"no package", spec([](ManifestSpec& s) { s.package.reset(); }), "清单里没有包名"},
        {"empty package", spec([](ManifestSpec& s) { s.package = ""; }), "清单里没有包名"},
        {"package that is a command", spec([](ManifestSpec& s) { s.package = "tv.x;reboot"; }), "清单里的包名不对"},
        {"package without a dot", spec([](ManifestSpec& s) { s.package = "player"; }), "清单里的包名不对"},
        {"no element", spoil([](std::string& d) {
             // The document ends after its string pool.
             uint32_t poolSize = 0;
             // Reads the chunk size in little-endian order: bytes 2C 01 00 00 give 0x2C | 0x01 <<
             // 8 = 300. The cast to uint8_t must come first, since a plain char may be signed and
             // a byte such as 0xF0 would spread ones over the higher bits.
             for (int k = 0; k < 4; ++k) poolSize |= static_cast<uint32_t>(static_cast<uint8_t>(d[pool + 4 + k])) << (8 * k);
             // Shrinks the document's stated size to header plus pool, 8 + 300 = 308 for a
             // 300-byte pool. The later chunks stay in the string but now lie beyond the stated
             // end, so the reader must go by the stated size to report that no element exists.
             testing::setLE(d, 4, pool + poolSize, 4);
         }), "清单里没有 manifest 元素"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // Reaching the next line means that nothing was thrown, which is the failure. An
            // exception of another type is not caught here and fails the test as well.
            read(c.document);
            ADD_FAILURE() << "accepted";
        } catch (const ManifestError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
            const std::string text = c.error;
            // The expected kind follows from the message, so the table needs no extra column. A
            // message that mentions the package name (包名) means badPackageName, whether the name
            // is absent, empty or ill-formed; what is neither that nor the not-binary message
            // counts as malformed. A new message containing that word would be sorted the same
            // way.
            const auto kind = text == "清单不是编译过的二进制 XML" ? ManifestError::Kind::notBinaryXml
                              : text.find("包名") != std::string::npos ? ManifestError::Kind::badPackageName
                                                                       : ManifestError::Kind::malformed;
            EXPECT_EQ(e.kind(), kind);
        }
    }
}

// For a document of n bytes this makes n truncations and 4n overwrites per encoding. Which outcome
// a given change has is left open; what is fixed is that no other exception escapes and that a
// returned package name is well-formed.
TEST(BinaryXmlTest, EveryTruncationAndByteChangeIsAnErrorOrAResult) {
    for (bool utf8 : {false, true}) {
        ManifestSpec spec;
        spec.utf8 = utf8;
        spec.versionName = "版本 1 😀";
        const std::string document = binaryManifest(spec);
        auto attempt = [](const std::string& bytes) {
            try {
                auto info = read(bytes);
                EXPECT_TRUE(isValidPackageName(info.packageName));
            } catch (const ManifestError&) {
            }
        };
        // Starts with the empty document and stops one byte short of the whole one.
        for (size_t length = 0; length < document.size(); ++length) attempt(document.substr(0, length));
        for (size_t at = 0; at < document.size(); ++at) {
            for (int value : {0x00, 0xFF, 0x7F, 0x80}) {
                // A new copy for each value keeps the damage to one byte. If the byte already had
                // that value, the document is simply intact, which the check also allows.
                std::string spoilt = document;
                spoilt[at] = static_cast<char>(value);
                attempt(spoilt);
            }
        }
    }
}

// The five strings cover the empty string, one-byte, three-byte and four-byte UTF-8 characters,
// and a length of 200, which is past 0x7F and so takes a two-byte length field in the UTF-8 form.
TEST(StringPoolTest, DecodesBothFormsAndRefusesWhatDoesNotFit) {
    const std::vector<std::string> strings = {"", "a", "电视", "😀x", std::string(200, 'z')};
    for (bool utf8 : {false, true}) {
        SCOPED_TRACE(utf8 ? "UTF-8" : "UTF-16");
        const std::string chunk = testing::stringPoolChunk(strings, utf8);
        auto pool = StringPool::parse(bytesOf(chunk));
        // ASSERT, because the lines below dereference the optional; the size check is one too,
        // since the loop depends on it.
        ASSERT_TRUE(pool);
        EXPECT_EQ(pool->isUtf8(), utf8);
        ASSERT_EQ(pool->size(), strings.size());
        for (uint32_t i = 0; i < strings.size(); ++i) EXPECT_EQ(pool->at(i), strings[i]);
        // The index just past the last string gives an empty optional, not an exception.
        EXPECT_EQ(pool->at(static_cast<uint32_t>(strings.size())), std::nullopt);
        // The last string's length claims more than the pool holds.
        const size_t offset = static_cast<uint8_t>(chunk[28 + 4 * 4]) | static_cast<uint8_t>(chunk[29 + 4 * 4]) << 8;
        // Skips the 28-byte header and five 4-byte offsets, so string data begins at 48, and adds
        // the last string's own offset. That offset was read from its two low bytes, which is
        // enough for a pool this small.
        const size_t at = 28 + 4 * strings.size() + offset;
        std::string spoilt = chunk;
        testing::setLE(spoilt, utf8 ? at + 2 : at, 0xFFFF, 2);  // UTF-8: the byte count; UTF-16: the unit count
        auto damaged = StringPool::parse(bytesOf(spoilt));
        ASSERT_TRUE(damaged);
        // Damage is confined to the string it hits: parsing still succeeds, the string with the
        // false length comes back empty, and an earlier string reads as before.
        EXPECT_EQ(damaged->at(4), std::nullopt);
        EXPECT_EQ(damaged->at(2), "电视");
    }
    // A lone surrogate in UTF-16 becomes U+FFFD; invalid UTF-8 bytes likewise.
    std::string lone = testing::stringPoolChunk({"ab"}, false);
    // With one string the data begins at 28 + 4 = 32, and the 2-byte unit count puts the first
    // character at 34. The unit after it is 'b', not a low surrogate, so the pair stays
    // incomplete.
    testing::setLE(lone, 28 + 4 + 2, 0xD800, 2);
    // The literal is split because a hex escape takes as many hex digits as follow, and 'b' is
    // one: written together, \xBDb would be a single escape.
    EXPECT_EQ(StringPool::parse(bytesOf(lone))->at(0), "\xEF\xBF\xBD" "b");
    std::string badUtf8 = testing::stringPoolChunk({"ab"}, true);
    // In the UTF-8 form both lengths of this short string take one byte each, so the first
    // character is again 2 bytes into the string's data.
    badUtf8[28 + 4 + 2] = static_cast<char>(0xFF);
    EXPECT_EQ(StringPool::parse(bytesOf(badUtf8))->at(0), "\xEF\xBF\xBD" "b");
}

// The rows pin the length limit from both sides: 253 letters plus ".b" make 255 characters and
// pass, 254 plus ".b" make 256 and fail. They also require a dot, a letter at the start of every
// part, and no characters beyond ASCII letters, digits and underscores, so shell metacharacters
// and a trailing newline are refused.
TEST(PackageNameTest, AcceptsOnlyAndroidPackageNames) {
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"io.appium.settings", true}, {"com.example", true}, {"A.b", true}, {"com.tv_box.app2", true},
        {"a.b.c.d.e", true}, {std::string(253, 'a') + ".b", true}, {std::string(254, 'a') + ".b", false},
        {"", false}, {"settings", false}, {".com.x", false}, {"com.x.", false}, {"com..x", false},
        {"com.2x", false}, {"com._x", false}, {"com.x-y", false}, {"com.x y", false}, {"com.x;reboot", false},
        {"com.x$(id)", false}, {"com.x\n", false}, {"com.电视", false}, {"com.x'", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidPackageName(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace kestro::apk
