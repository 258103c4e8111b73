/*
 * Checks how a file is judged to be an Android package and how the name and version are read from
 * its binary manifest. There are two levels: isApkFile and requireApkFile make the lighter check,
 * while readApkInfo also parses the manifest, so a file can pass the first and fail the second.
 * Failures arrive as ApkError, whose kind and exact text are compared. Most inputs are built in
 * memory and written to a temporary folder; the last tests read straight from memory.
 */
#include "apk/apk_info.h"

#include "support/apk_builder.h"

#include "../../support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kestro::apk {
namespace {

namespace fs = std::filesystem;
using testing::apkBytes;
using testing::binaryManifest;
using testing::buildZip;
using testing::ManifestSpec;

// GoogleTest builds a new fixture for each test, so each one gets its own folder from the member
// initializer and files of the same name cannot meet. TearDown removes the folder with everything
// in it, also after a failed assertion.
class ApkInfoTest : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(folder); }
    fs::path write(const std::string& name, const std::string& bytes) {
        fs::path path = folder / name;
        testing::writeFileBytes(path, bytes);
        return path;
    }
    fs::path folder = testing::makeTempDir("kestro-apk");
};

// The second part has an explicit length of 8 because it starts with zero bytes; built from the
// literal alone, that string would be empty.
const std::string kPng = "\x89PNG\r\n\x1a\n" + std::string("\0\0\0\rIHDR", 8) + std::string(400, '\x11');

TEST_F(ApkInfoTest, ReadsThePackageOfARealLayout) {
    const auto info = readApkInfo(write("player.apk", apkBytes()));
    EXPECT_EQ(info.packageName, "tv.example.player");
    EXPECT_EQ(info.versionCode, 42);
    EXPECT_EQ(info.versionName, "1.2.3");
    // A stored manifest, as some packagers leave it.
    EXPECT_EQ(readApkInfo(write("stored.apk", apkBytes({}, false))).packageName, "tv.example.player");
}

// Each file a person might pick, and what the checks say about it.
TEST_F(ApkInfoTest, TellsPackagesFromOtherFiles) {
    // A well-formed binary manifest with only its root element changed, so the row that uses it
    // fails on the root's name and not on the format.
    ManifestSpec application;
    application.rootElement = "application";
    struct Case {
        const char* what;
        std::string name;
        std::optional<std::string> bytes;  // nothing: the file does not exist
        bool isApk;
        // Looked at only when isApk is false; the rows with a package leave it at {}, which
        // carries no meaning there.
        ApkError::Kind requireKind;  // when not an APK
        std::optional<ApkError::Kind> readKind;  // nothing: readApkInfo succeeds
        // The whole message, checked for readApkInfo and, when isApk is false, for requireApkFile
        // too, so both must word such a failure alike.
        std::string readText;
    } cases[] = {
        {"a package", "a.apk", apkBytes(), true, {}, {}, ""},
        {"a PNG renamed", "photo.apk", kPng, false, ApkError::Kind::notAnApk, ApkError::Kind::notAnApk, texts::kNotAnApk},
        {"an empty file", "empty.apk", "", false, ApkError::Kind::notAnApk, ApkError::Kind::notAnApk, texts::kNotAnApk},
        {"a ZIP without a manifest", "docs.zip", buildZip({{"readme.txt", "hello"}}).bytes, false, ApkError::Kind::notAnApk,
         ApkError::Kind::notAnApk, texts::kNotAnApk},
        {"a manifest in a folder only", "nested.apk", buildZip({{"x/AndroidManifest.xml", "m"}}).bytes, false,
         ApkError::Kind::notAnApk, ApkError::Kind::notAnApk, texts::kNotAnApk},
        {"a missing file", "gone.apk", std::nullopt, false, ApkError::Kind::unreadable, ApkError::Kind::unreadable,
         "读取文件失败：gone.apk（No such file or directory）"},
        // The package manager reads it, so the check before the upload lets it through.
        {"a text manifest", "text.apk", testing::minimalApk(), true, {}, ApkError::Kind::badManifest,
         std::string(texts::kBadManifest) + "（清单不是编译过的二进制 XML）"},
        {"a manifest whose root is not manifest", "app.apk", buildZip({{"AndroidManifest.xml", binaryManifest(application)}}).bytes,
         true, {}, ApkError::Kind::badManifest, std::string(texts::kBadManifest) + "（清单的第一个元素不是 manifest）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // For the row without bytes nothing is written, and the path names a file that is not
        // there.
        const fs::path path = c.bytes ? write(c.name, *c.bytes) : folder / c.name;
        EXPECT_EQ(isApkFile(path), c.isApk);
        if (c.isApk) {
            EXPECT_NO_THROW(requireApkFile(path));
        } else {
            try {
                requireApkFile(path);
                // Reached only when nothing was thrown; without it, a wrongly accepted file would
                // pass unnoticed.
                ADD_FAILURE() << "accepted";
            } catch (const ApkError& e) {
                EXPECT_EQ(e.kind(), c.requireKind);
                EXPECT_EQ(std::string(e.what()), c.readText);
            }
        }
        try {
            auto info = readApkInfo(path);
            EXPECT_FALSE(c.readKind) << "read " << info.packageName;
        } catch (const ApkError& e) {
            // ASSERT, not EXPECT, because the next line dereferences the optional. If the row
            // expected success, the test stops here and prints the error.
            ASSERT_TRUE(c.readKind) << e.what();
            EXPECT_EQ(e.kind(), *c.readKind);
            EXPECT_EQ(std::string(e.what()), c.readText);
        }
    }
}

// A folder has no content to judge, so the error is about reading, with the system's own reason in
// brackets, and does not claim that the file is no package.
TEST_F(ApkInfoTest, AFolderIsUnreadableNotAPackage) {
    fs::create_directory(folder / "folder.apk");
    try {
        requireApkFile(folder / "folder.apk");
        ADD_FAILURE() << "accepted";
    } catch (const ApkError& e) {
        EXPECT_EQ(e.kind(), ApkError::Kind::unreadable);
        EXPECT_EQ(std::string(e.what()), "读取文件失败：folder.apk（Is a directory）");
    }
}

TEST_F(ApkInfoTest, ADamagedManifestEntrySaysWhy) {
    auto zip = buildZip({{"AndroidManifest.xml", binaryManifest({})}});
    // Overwrites only the four checksum bytes in the central directory. The manifest's data stays
    // intact, so the reported reason can only be the mismatch.
    testing::setLE(zip.bytes, zip.centralHeaderOffsets[0] + 16, 0xDEADBEEF, 4);  // its CRC-32
    try {
        readApkInfo(write("crc.apk", zip.bytes));
        ADD_FAILURE() << "accepted";
    } catch (const ApkError& e) {
        EXPECT_EQ(e.kind(), ApkError::Kind::badManifest);
        EXPECT_EQ(std::string(e.what()), std::string(texts::kBadManifest) + "（ZIP 项的校验和不对）");
    }
    // A manifest larger than any real one is not inflated.
    auto huge = buildZip({{"AndroidManifest.xml", std::string(kMaxManifestSize + 1, ' ')}});
    // One byte over kMaxManifestSize is enough to be refused.
    EXPECT_THROW(readApkInfo(write("huge.apk", huge.bytes)), ApkError);
}

TEST_F(ApkInfoTest, ReadsFromMemoryAsFromAFile) {
    const std::string bytes = apkBytes();
    platform::MemorySource source(testing::bytesOf(bytes));
    EXPECT_EQ(readApkInfo(source).packageName, "tv.example.player");
}

// Sets each byte of a small package in turn to three values and reads the result. Both outcomes
// are accepted, since some changes do no harm and a byte may already have the value. An exception
// of another type than ApkError is not caught and fails the test.
TEST(ApkInfoRobustnessTest, EveryByteChangeOfAPackageIsAnErrorOrAResult) {
    ManifestSpec spec;
    // Characters outside ASCII put a string into the manifest whose damaged bytes also exercise
    // the text decoding.
    spec.versionName = "版本 3";
    const std::string bytes = buildZip({{"AndroidManifest.xml", binaryManifest(spec)}}).bytes;
    for (size_t at = 0; at < bytes.size(); ++at) {
        for (int value : {0x00, 0xFF, 0x80}) {
            std::string spoilt = bytes;
            spoilt[at] = static_cast<char>(value);
            platform::MemorySource source(testing::bytesOf(spoilt));
            try {
                readApkInfo(source);
            } catch (const ApkError& e) {
                // The source is memory, so damage has to be reported as a fault of the content and
                // not as a failure to read.
                EXPECT_NE(e.kind(), ApkError::Kind::unreadable);
            }
        }
    }
}

}  // namespace
}  // namespace kestro::apk
