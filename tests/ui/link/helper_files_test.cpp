#include "ui/link/helper_files.h"

#include "helper_apk_files.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kestro::ui::link {
namespace {

namespace fs = std::filesystem;

// An installation's layout in a scratch folder: bin/ with the executable, and the helper's folder
// beside it (share/kestro/helper), holding the files named.
class ShippedHelperTest : public ::testing::Test {
protected:
    ShippedHelperTest() : root_(kestro::testing::makeTempDir("kestro-helper-files")) {}
    ~ShippedHelperTest() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path executable() const { return root_ / "bin" / "kestro-app"; }
    fs::path installedFolder() const { return root_ / "bin" / helper_apk::kInstalledDirFromExecutable; }

    void install(std::initializer_list<std::string_view> names) {
        fs::create_directories(installedFolder());
        for (auto name : names) std::ofstream(installedFolder() / name) << "PK";
    }

    fs::path root_;
};

TEST_F(ShippedHelperTest, TheInstalledFolderComesFirst) {
    install({helper_apk::kFiles[0].fileName, helper_apk::kFiles[1].fileName});
    auto packages = shippedHelperPackages(executable());
    ASSERT_TRUE(packages);
    EXPECT_EQ(fs::path(packages->current), installedFolder() / helper_apk::kFiles[0].fileName);
    EXPECT_EQ(fs::path(packages->legacy), installedFolder() / helper_apk::kFiles[1].fileName);
}

// The build tree's files exist only in a build that had the helper's tarballs.
#if KESTRO_HELPER_APKS_BUILT
// An installation that lacks a file (or has none) is passed over for the build tree's files, which
// this build has.
TEST_F(ShippedHelperTest, AnIncompleteInstallationFallsBackToTheBuildTree) {
    for (bool withOne : {false, true}) {
        SCOPED_TRACE(withOne);
        if (withOne) install({helper_apk::kFiles[0].fileName});
        auto packages = shippedHelperPackages(executable());
        ASSERT_TRUE(packages);
        EXPECT_EQ(fs::path(packages->current), fs::path(helper_apk::kBuildTreeDir) / helper_apk::kFiles[0].fileName);
        EXPECT_EQ(fs::path(packages->legacy), fs::path(helper_apk::kBuildTreeDir) / helper_apk::kFiles[1].fileName);
        EXPECT_TRUE(fs::is_regular_file(packages->current));
    }
}

TEST_F(ShippedHelperTest, TheRunningProgramIsTheDefault) {
    auto packages = shippedHelperPackages();
    ASSERT_TRUE(packages) << "a test runs from the build tree, which has the files";
    EXPECT_TRUE(fs::is_regular_file(packages->current));
    EXPECT_TRUE(fs::is_regular_file(packages->legacy));
}
#endif

}  // namespace
}  // namespace kestro::ui::link
