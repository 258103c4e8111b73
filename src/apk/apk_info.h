#pragma once

#include "apk/binary_xml.h"
#include "platform/byte_source.h"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kestro::apk {

// Texts of the package checks, used exactly.
namespace texts {
inline constexpr const char* kNotAnApk = "这不是安装包（APK）文件";
// Followed by the reason in full-width brackets.
inline constexpr const char* kBadManifest = "安装包里的 AndroidManifest.xml 读不出来";
}  // namespace texts

// Why a package file was refused. The text is what a person is shown.
class ApkError : public std::runtime_error {
public:
    enum class Kind {
        unreadable,   // the file could not be read: "读取文件失败：NAME（reason）"
        notAnApk,     // not a ZIP with an AndroidManifest.xml entry: texts::kNotAnApk
        badManifest,  // the manifest entry cannot be taken out or read: texts::kBadManifest（reason）
    };
    ApkError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The package a file holds, from its manifest.
using ApkInfo = ManifestInfo;

inline constexpr const char* kManifestEntry = "AndroidManifest.xml";
// A compiled manifest is rarely more than a few hundred KiB; more than this is not read.
inline constexpr size_t kMaxManifestSize = 8u << 20;

// Checks, before anything is uploaded, that the file can be installed at all: a readable ZIP
// archive with an AndroidManifest.xml entry. Reads only the end of the file and the archive's
// directory. Throws ApkError (unreadable or notAnApk).
void requireApkFile(const std::filesystem::path& path);
// The same check as a yes or no; an unreadable file is not a package.
bool isApkFile(const std::filesystem::path& path) noexcept;

// The package name and version of a package file. Throws ApkError of every kind.
ApkInfo readApkInfo(const std::filesystem::path& path);
// The same for a package in any byte source (a file the caller opened, memory); a source that
// cannot be read gives ApkError::unreadable with the source's platform::ReadError text.
ApkInfo readApkInfo(platform::ByteSource& source);

}  // namespace kestro::apk
