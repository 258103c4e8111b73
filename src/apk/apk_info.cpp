/*
 * Checks that a file is a ZIP archive with a manifest entry, and reads the package's details from
 * that entry. The path functions open the file and pass it on as a byte source; openApk() finds
 * the entry and readBinaryManifest() decodes its bytes. On the way, read, ZIP and manifest errors
 * are turned into ApkError.
 */
#include "apk/apk_info.h"

#include "apk/zip_reader.h"

#include <optional>

namespace kestro::apk {

namespace {

// The archive and its manifest entry, or the error that says why there is none.
struct OpenedApk {
    ZipReader zip;
    const ZipEntry* manifest;
};

OpenedApk openApk(platform::ByteSource& source) {
    std::optional<ZipReader> zip;
    try {
        zip.emplace(source);
    } catch (const ZipFormatError&) {
        throw ApkError(ApkError::Kind::notAnApk, texts::kNotAnApk);
    } catch (const platform::ReadError& e) {
        throw ApkError(ApkError::Kind::unreadable, e.what());
    }
    // The pointer is taken before the reader is moved into the result, so moving a ZipReader must
    // leave its entries in place.
    const ZipEntry* manifest = zip->find(kManifestEntry);
    if (!manifest) throw ApkError(ApkError::Kind::notAnApk, texts::kNotAnApk);
    return OpenedApk{std::move(*zip), manifest};
}

std::optional<platform::FileSource> openFile(const std::filesystem::path& path) {
    try {
        return std::optional<platform::FileSource>(std::in_place, path);
    } catch (const platform::ReadError& e) {
        throw ApkError(ApkError::Kind::unreadable, e.what());
    }
}

}  // namespace

void requireApkFile(const std::filesystem::path& path) {
    auto file = openFile(path);
    // The result is dropped; not throwing is the answer.
    openApk(*file);
}

bool isApkFile(const std::filesystem::path& path) noexcept {
    try {
        requireApkFile(path);
        return true;
    } catch (...) {
        // Catches everything, since an exception leaving a noexcept function ends the program.
        return false;
    }
}

ApkInfo readApkInfo(platform::ByteSource& source) {
    auto apk = openApk(source);
    try {
        return readBinaryManifest(apk.zip.read(*apk.manifest, kMaxManifestSize));
    } catch (const platform::ReadError& e) {
        throw ApkError(ApkError::Kind::unreadable, e.what());
    } catch (const ZipFormatError& e) {
        // The archive's directory was already accepted by openApk(), so a ZIP error here concerns
        // the manifest entry: badManifest, not notAnApk.
        throw ApkError(ApkError::Kind::badManifest, std::string(texts::kBadManifest) + "（" + e.what() + "）");
    } catch (const ManifestError& e) {
        throw ApkError(ApkError::Kind::badManifest, std::string(texts::kBadManifest) + "（" + e.what() + "）");
    }
}

ApkInfo readApkInfo(const std::filesystem::path& path) {
    auto file = openFile(path);
    return readApkInfo(*file);
}

}  // namespace kestro::apk
