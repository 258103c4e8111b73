/*
 * Finds the pair of helper packages, first relative to the running executable, then in the build
 * tree. Both files must be in the same directory, so a pair never mixes the two places.
 */
#include "adb/services/shipped_helper.h"

#include "helper_apk_files.h"

#include <filesystem>
#include <string>

namespace kestro::adb {
namespace {
namespace fs = std::filesystem;

// The file of `version` in the build's list.
std::string fileNameOf(std::string_view version) {
    for (const auto& file : helper_apk::kFiles)
        if (file.version == version) return std::string(file.fileName);
    // An unlisted version leaves the path naming the directory itself, which packagesIn() refuses
    // as no regular file.
    return {};
}

std::optional<HelperPackages> packagesIn(const fs::path& dir) {
    HelperPackages packages{(dir / fileNameOf("8.0.10")).string(), (dir / fileNameOf("6.0.0")).string()};
    std::error_code ec;
    // With an error_code, a failed lookup counts as absent instead of throwing.
    if (!fs::is_regular_file(packages.current, ec) || !fs::is_regular_file(packages.legacy, ec)) return std::nullopt;
    return packages;
}
}  // namespace

std::optional<HelperPackages> shippedHelperPackages() {
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        if (auto installed = packagesIn(executable.parent_path() / helper_apk::kInstalledDirFromExecutable)) return installed;
    }
    return packagesIn(fs::path(helper_apk::kBuildTreeDir));
}

}  // namespace kestro::adb
