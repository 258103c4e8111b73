// The saved state as the `kestro` command leaves it on disk: folders of every kind (links made by
// dotfile managers, read-only and full file systems), many commands saving at once, damaged and
// oversized settings files. Mounts are made in a private mount namespace (unshare -m), so nothing
// outside the test sees them.

#include "platform/app_dirs.h"
#include "platform/settings.h"
#include "store/device_store.h"

#include "../../support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestro::store {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ScriptResult {
    int status = -1;
    std::string out;
    std::string err;
};

std::string fileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `script` with sh in a private mount namespace, with $K the kestro executable and $R the
// test's folder; waits for it at most two minutes.
ScriptResult runInNamespace(const fs::path& root, const std::string& script) {
    const fs::path out = root / "script.out";
    const fs::path err = root / "script.err";
    pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::setenv("K", KESTRO_EXECUTABLE, 1);
        ::setenv("R", root.c_str(), 1);
        ::unsetenv("KESTRO_CONFIG_DIR");
        ::unsetenv("KESTRO_DATA_DIR");
        if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(126);
        ::execlp("unshare", "unshare", "-m", "--propagation", "private", "sh", "-c", script.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << "the script did not end within 120 s: " << script;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, fileText(out), fileText(err)};
}

std::vector<std::string> savedHosts(const fs::path& settingsFile) {
    std::vector<std::string> hosts;
    DeviceStore store{platform::Settings(settingsFile)};
    for (const auto& device : store.devices()) hosts.push_back(device.host);
    return hosts;
}

std::set<std::string> folderListing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Every folder case: how the config folder is set up (in the namespace, with one device saved
// before where the folder can take it), what `add` and then `devices` answer, and what is on disk
// afterwards in the folder the files really live in.
struct FolderCase {
    const char* label;
    std::string setup;       // sh; $C is the folder given to kestro, $F the one the files end up in
    int addStatus;
    std::string addOutput;   // the start of standard output (status 0) or of standard error (status 1)
    int devicesStatus;
    std::vector<std::string> hostsAfter;  // what is saved in $F afterwards (read from outside)
    std::set<std::string> filesAfter;     // the names in $F afterwards
};
void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.label; }

const std::string kSeed = "KESTRO_CONFIG_DIR=\"$C\" \"$K\" add 127.0.0.1:1 >/dev/null || exit 90\n";

class FolderCaseTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderCaseTest, CommandsSayWhatHappenedAndTheDiskAgrees) {
    const FolderCase& c = GetParam();
    kestro::testing::TempDir dir("kestro-folder-case");
    const fs::path root = dir.path();
    const std::string script = "C=\"$R/config\"; F=\"$R/files\"\n" + c.setup +
                               "\nKESTRO_CONFIG_DIR=\"$C\" \"$K\" add 127.0.0.9:5555 >\"$R/add.out\" 2>\"$R/add.err\"; "
                               "echo $? >\"$R/add.status\"\n"
                               "KESTRO_CONFIG_DIR=\"$C\" \"$K\" devices >\"$R/devices.out\" 2>\"$R/devices.err\"; "
                               "echo $? >\"$R/devices.status\"\n"
                               "for n in 1 2; do KESTRO_CONFIG_DIR=\"$C\" KESTRO_DATA_DIR=\"$R/data\" \"$K\" fingerprint "
                               ">\"$R/key$n\" 2>&1; done\n"
                               "test -d \"$F\" && ls -A \"$F\" >\"$R/listing\"\n"
                               "test -f \"$F/defaults.json\" && cp \"$F/defaults.json\" \"$R/after.json\"\n"
                               "exit 0\n";
    auto result = runInNamespace(root, script);
    ASSERT_EQ(result.status, 0) << "the setup failed (unshare and mount need root): " << result.err;

    const fs::path config = root / "config";
    const fs::path files = root / "files";
    const std::string addStatus = fileText(root / "add.status");
    const std::string addOut = fileText(root / "add.out");
    const std::string addErr = fileText(root / "add.err");
    ASSERT_EQ(addStatus, std::to_string(c.addStatus) + "\n") << addOut << addErr;
    const std::string& addShown = c.addStatus == 0 ? addOut : addErr;
    std::string expectedAdd = c.addOutput;
    for (auto at = expectedAdd.find("$C"); at != std::string::npos; at = expectedAdd.find("$C"))
        expectedAdd.replace(at, 2, config.string());
    EXPECT_EQ(addShown.rfind(expectedAdd, 0), 0u) << addShown;
    if (c.addStatus != 0) {
        EXPECT_EQ(addOut, "") << "nothing claims it was saved";
    }
    EXPECT_EQ(fileText(root / "devices.status"), std::to_string(c.devicesStatus) + "\n") << fileText(root / "devices.err");
    if (c.devicesStatus == 0) {
        for (const auto& host : c.hostsAfter)
            EXPECT_NE(fileText(root / "devices.out").find(host), std::string::npos) << fileText(root / "devices.out");
    }

    // Whatever the settings folder, commands use the one key of the data folder.
    EXPECT_EQ(fileText(root / "key1").rfind("钥匙指纹：", 0), 0u) << fileText(root / "key1");
    EXPECT_EQ(fileText(root / "key1"), fileText(root / "key2")) << "a second command made another key";
    EXPECT_EQ(folderListing(root / "data"), std::set<std::string>{"adbkey.p8"});

    // The settings as they were on disk in the namespace, read back from outside it.
    if (c.hostsAfter.empty()) {
        EXPECT_FALSE(fs::exists(root / "after.json"));
    } else {
        ASSERT_TRUE(fs::exists(root / "after.json"));
        EXPECT_EQ(savedHosts(root / "after.json"), c.hostsAfter);
    }
    std::set<std::string> listing;
    std::istringstream names(fileText(root / "listing"));
    for (std::string name; std::getline(names, name);) listing.insert(name);
    EXPECT_EQ(listing, c.filesAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, FolderCaseTest,
    ::testing::Values(
        FolderCase{"plainFolder", "F=\"$C\"\n" + kSeed, 0, "已保存 127.0.0.9:5555", 0,
                   {"127.0.0.1:1", "127.0.0.9:5555"}, {"defaults.json", "defaults.json.lock"}},
        FolderCase{"missingParents", "C=\"$R/a/b/config\"; F=\"$C\"", 0, "已保存 127.0.0.9:5555", 0,
                   {"127.0.0.9:5555"}, {"defaults.json", "defaults.json.lock"}},
        FolderCase{"linkToOurPrivateFolder", "mkdir -m 700 \"$F\" && ln -s \"$F\" \"$C\"\n" + kSeed, 0,
                   "已保存 127.0.0.9:5555", 0, {"127.0.0.1:1", "127.0.0.9:5555"},
                   {"defaults.json", "defaults.json.lock"}},
        FolderCase{"linkToAFolderOthersMayOpen", "mkdir -m 755 \"$F\" && ln -s \"$F\" \"$C\"", 1,
                   "保存失败：不能用文件夹 $C：它是符号链接，指向的文件夹别人也能打开", 1, {}, {}},
        FolderCase{"linkToAnotherUsersFolder",
                   "mkdir -m 700 \"$F\" && chown 65534:65534 \"$F\" && ln -s \"$F\" \"$C\"", 1,
                   "保存失败：不能用文件夹 $C：它是符号链接，指向的文件夹属于另一个用户", 1, {}, {}},
        FolderCase{"linkToNowhere", "ln -s \"$R/nowhere\" \"$C\"; F=\"$R/nowhere\"", 1,
                   "保存失败：不能用文件夹 $C：它是符号链接，指向的地方不存在", 1, {}, {}},
        FolderCase{"readOnlyFolder",
                   "F=\"$C\"\n" + kSeed + "mount --bind \"$C\" \"$C\" && mount -o remount,bind,ro \"$C\" || exit 91", 1,
                   "保存失败：$C/defaults.json（文件系统是只读的）", 0, {"127.0.0.1:1"},
                   {"defaults.json", "defaults.json.lock"}},
        FolderCase{"fullFileSystem",
                   "F=\"$C\"; mkdir -m 700 \"$C\" && mount -t tmpfs -o size=64k,mode=700 none \"$C\" || exit 92\n" + kSeed +
                       "head -c 1000000 /dev/zero >\"$C/filler\" 2>/dev/null; true",
                   1, "保存失败：$C/defaults.json（磁盘空间不足）", 0, {"127.0.0.1:1"},
                   {"defaults.json", "defaults.json.lock", "filler"}}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.label); });

class SavedStateTest : public ::testing::Test {
protected:
    kestro::testing::TempDir dir_{"kestro-saved-state"};
    fs::path config_ = dir_.path() / "config";
    fs::path settingsFile_ = config_ / "defaults.json";

    ScriptResult kestro(const std::string& arguments) {
        return runInNamespace(dir_.path(), "KESTRO_CONFIG_DIR=\"$R/config\" exec \"$K\" " + arguments);
    }
};

// Twenty commands at once after one saved device keep all twenty-one, in every round.
TEST_F(SavedStateTest, TwentyParallelAddsKeepEveryDevice) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(config_);
        ASSERT_EQ(kestro("add 127.0.0.1:1").status, 0);
        auto result = runInNamespace(dir_.path(),
                                     "for i in $(seq 100 119); do KESTRO_CONFIG_DIR=\"$R/config\" \"$K\" add 127.0.0.2:$i "
                                     ">/dev/null 2>>\"$R/parallel.err\" & done; wait");
        ASSERT_EQ(result.status, 0);
        EXPECT_EQ(fileText(dir_.path() / "parallel.err"), "");
        auto hosts = savedHosts(settingsFile_);
        EXPECT_EQ(hosts.size(), 21u);
        std::set<std::string> unique(hosts.begin(), hosts.end());
        for (int i = 100; i < 120; ++i) EXPECT_TRUE(unique.count("127.0.0.2:" + std::to_string(i))) << i;
        EXPECT_TRUE(unique.count("127.0.0.1:1"));
    }
}

// The app's store and commands save at the same time; every change of each survives, and the
// app's store reads what the commands saved when it looks again.
TEST_F(SavedStateTest, TheAppAndCommandsSavingAtOnceLoseNothing) {
    DeviceStore app{platform::Settings(settingsFile_)};
    pid_t commands = ::fork();
    ASSERT_GE(commands, 0);
    if (commands == 0) {
        auto result = runInNamespace(dir_.path(),
                                     "for i in $(seq 100 114); do KESTRO_CONFIG_DIR=\"$R/config\" \"$K\" add 127.0.0.3:$i "
                                     ">/dev/null & done; wait");
        ::_exit(result.status);
    }
    for (int i = 0; i < 15; ++i) app.save({"127.0.0.4:" + std::to_string(100 + i), "app", std::nullopt});
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (::waitpid(commands, &status, WNOHANG) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the commands did not end within 120 s";
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    app.reload();
    EXPECT_EQ(app.devices().size(), 30u);
    EXPECT_EQ(savedHosts(settingsFile_).size(), 30u);
    std::set<std::string> hosts;
    for (const auto& device : app.devices()) hosts.insert(device.host);
    for (int i = 100; i < 115; ++i) {
        EXPECT_TRUE(hosts.count("127.0.0.3:" + std::to_string(i))) << "a command's device was lost: " << i;
        EXPECT_TRUE(hosts.count("127.0.0.4:" + std::to_string(i))) << "the app's device was lost: " << i;
    }
}

// A settings file cut short is still on disk after the next add, under its new name; the add goes
// on from an empty list and says once what happened.
TEST_F(SavedStateTest, DamagedSettingsFileIsKeptAsideByTheNextAdd) {
    ASSERT_EQ(kestro("add 127.0.0.1:1 --name " + std::string(400, 'n')).status, 0);
    const std::string whole = fileText(settingsFile_);
    const std::string cut = whole.substr(0, 300);
    std::ofstream(settingsFile_, std::ios::binary | std::ios::trunc) << cut;

    auto added = kestro("add 127.0.0.1:2");
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.out, "已保存 127.0.0.1:2（127.0.0.1:2）\n");
    EXPECT_NE(added.err.find("已改名为 defaults.json.bad-"), std::string::npos) << added.err;
    std::vector<fs::path> aside;
    for (const auto& name : folderListing(config_))
        if (name.rfind("defaults.json.bad-", 0) == 0) aside.push_back(config_ / name);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fileText(aside.front()), cut) << "kept as it was";
    EXPECT_EQ(savedHosts(settingsFile_), std::vector<std::string>{"127.0.0.1:2"});

    auto again = kestro("add 127.0.0.1:3");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "") << "told once";
}

// A settings file of megabytes is not ours: it is refused by its size, without being read. The
// file is sparse and far larger than memory, so a command that read it would not come back.
TEST_F(SavedStateTest, OversizedSettingsFileIsRefusedUnread) {
    ASSERT_EQ(kestro("add 127.0.0.1:1").status, 0);
    constexpr uintmax_t kHuge = uintmax_t{64} << 30;
    fs::resize_file(settingsFile_, kHuge);
    auto devices = kestro("devices");
    EXPECT_EQ(devices.status, 1);
    EXPECT_EQ(devices.out, "");
    EXPECT_EQ(devices.err.rfind("读不了设置文件 " + settingsFile_.string() + "：它有 " + std::to_string(kHuge) +
                                " 字节，超过了上限", 0),
              0u)
        << devices.err;
    auto added = kestro("add 127.0.0.1:2");
    EXPECT_EQ(added.status, 1);
    EXPECT_EQ(fs::file_size(settingsFile_), kHuge) << "never overwritten";
}

// Saved hosts are shown as names are: control characters cannot reach the terminal.
TEST_F(SavedStateTest, SavedHostsAreShownSanitised) {
    const std::string hostile = "10.0.0.1\x1b]0;owned\x07\x1b[2J";
    DeviceStore(platform::Settings(settingsFile_)).save({hostile, "box", std::nullopt});
    auto listed = kestro("devices");
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out.find('\x1b'), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("10.0.0.1"), std::string::npos);
    auto removed = runInNamespace(dir_.path(), "KESTRO_CONFIG_DIR=\"$R/config\" exec \"$K\" remove \"$(printf '10.0.0.1\\033]0;owned\\007\\033[2J')\"");
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out.find('\x1b'), std::string::npos) << removed.out;
    EXPECT_EQ(removed.out.rfind("已删除 10.0.0.1", 0), 0u) << removed.out;
    EXPECT_TRUE(savedHosts(settingsFile_).empty());
}

}  // namespace
}  // namespace kestro::store
