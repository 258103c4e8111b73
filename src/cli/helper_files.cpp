/*
 * Finds the helper's two package files: the option wins over the environment variable, and with
 * neither set the shipped files are used. A folder named by hand has to hold both files under the
 * fixed names.
 */
#include "cli/helper_files.h"

#include "adb/services/shipped_helper.h"
#include "apk/apk_info.h"
#include "cli/errors.h"

#include <cstdlib>
#include <filesystem>

namespace kestro::cli {

adb::HelperPackages helperPackages(const std::string& dirOption) {
    std::string dir = dirOption;
    if (dir.empty()) {
        const char* fromEnvironment = std::getenv(kHelperDirVariable);
        // A variable that is set but empty counts as not set, and the search goes on to the
        // shipped files.
        if (fromEnvironment) dir = fromEnvironment;
    }
    if (dir.empty()) {
        if (auto shipped = adb::shippedHelperPackages()) return *shipped;
        throw CommandError(std::string("找不到随 Kestro 安装的输入助手安装包：请安装软件包 kestro-helper-ime"
                                       "（从源码构建时先运行 scripts/fetch-helper-apks.sh），或用 --helper-dir 文件夹 "
                                       "指定，或设置环境变量 ") +
                           kHelperDirVariable);
    }
    adb::HelperPackages packages;
    packages.current = (std::filesystem::path(dir) / kHelperCurrentFile).string();
    packages.legacy = (std::filesystem::path(dir) / kHelperLegacyFile).string();
    // Both files are checked here, before the caller knows which one the box needs.
    for (const auto& file : {packages.current, packages.legacy}) {
        try {
            apk::requireApkFile(file);
        } catch (const apk::ApkError& e) {
            throw CommandError("输入助手的安装包不能用：" + file + "（" + e.what() + "）");
        }
    }
    return packages;
}

}  // namespace kestro::cli
