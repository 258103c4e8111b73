#include "ui/link/helper_files.h"

#include "helper_apk_files.h"

#include <system_error>

namespace kestro::ui::link {

namespace {

namespace fs = std::filesystem;

// The build ships the files newest first; the core takes the newer one for boxes from this API
// level on and the older one below it.
static_assert(std::size(helper_apk::kFiles) == 2, "the app ships a current and a legacy helper");
static_assert(helper_apk::kFiles[0].minimumSdk == adb::kHelperCurrentMinSdk);
static_assert(helper_apk::kFiles[1].minimumSdk == adb::kHelperLegacyMinSdk);

std::optional<adb::HelperPackages> packagesIn(const fs::path& folder) {
    adb::HelperPackages packages{(folder / helper_apk::kFiles[0].fileName).string(),
                                 (folder / helper_apk::kFiles[1].fileName).string()};
    std::error_code error;
    for (const auto& file : {packages.current, packages.legacy})
        if (!fs::is_regular_file(file, error)) return std::nullopt;
    return packages;
}

}  // namespace

std::optional<adb::HelperPackages> shippedHelperPackages(fs::path executable) {
    std::error_code error;
    if (executable.empty()) executable = fs::read_symlink("/proc/self/exe", error);
    if (!executable.empty()) {
        if (auto installed = packagesIn(executable.parent_path() / helper_apk::kInstalledDirFromExecutable))
            return installed;
    }
    return packagesIn(fs::path(helper_apk::kBuildTreeDir));
}

}  // namespace kestro::ui::link
