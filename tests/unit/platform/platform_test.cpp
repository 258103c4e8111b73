/*
 * Exercises the platform layer against the real system: files with their modes, environment
 * variables, the thread count in /proc, processor masks and timers. Tests that write files do so
 * in a TempDir of their own. The settings notice handler and the AppDirs overrides belong to the
 * whole process, so whoever sets them here also clears them. Asynchronous steps are written as
 * coroutines that collect what happened and are driven to their end by Runtime::runSync, so that
 * the test compares a single result. Time limits lie well away from the expected durations, to
 * leave room for a slow machine.
 */
#include "platform/settings.h"

#include "platform/app_dirs.h"
#include "platform/base64.h"
#include "platform/error_text.h"
#include "platform/notification_center.h"
#include "platform/runtime.h"
#include "platform/tasks.h"
#include "platform/text.h"
#include "platform/thread_beside.h"
#include "platform/utf8.h"
#include "platform/watchdog.h"

#include "../../support/eventually.h"
#include "../../support/temp_dir.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace kestro::platform {
namespace {
namespace fs = std::filesystem;

class TempDir : public kestro::testing::TempDir {
public:
    TempDir() : kestro::testing::TempDir("kestro-test") {}
};

// Follows symbolic links and so reports the mode of the target. A path that cannot be examined
// gives 0, because info starts out zeroed.
mode_t modeOf(const fs::path& p) {
    struct stat info {};
    ::stat(p.c_str(), &info);
    return info.st_mode & 0777;
}

TEST(SettingsTest, StringsAndBytesAreKeptApartAndPrivate) {
    TempDir dir;
    Settings settings(dir.path() / "config" / "defaults.json");
    // Neither the file nor its folder exists yet: reading then finds no value and raises no error.
    EXPECT_FALSE(settings.string("k"));
    settings.setString("k", "电视");
    // 255 never occurs in valid UTF-8, so these bytes would not survive being stored as plain
    // text.
    settings.setData("d", {0, 1, 255});
    EXPECT_EQ(settings.string("k"), "电视");
    EXPECT_FALSE(settings.data("k")) << "a string is not a byte value";
    EXPECT_EQ(settings.data("d"), (std::vector<uint8_t>{0, 1, 255}));
    EXPECT_FALSE(settings.string("d"));
    // Setting a key as one kind removes its value of the other kind, so a key never answers to
    // both.
    settings.setString("d", "now text");
    EXPECT_FALSE(settings.data("d"));
    settings.remove("k");
    EXPECT_FALSE(settings.string("k"));
    EXPECT_EQ(modeOf(dir.path() / "config"), 0700u);
    EXPECT_EQ(modeOf(dir.path() / "config" / "defaults.json"), 0600u);
}

// Four threads write 25 keys each through their own Settings on one file. A change has to carry
// over what the file already holds, so if two changes overlapped without a lock, the later one
// would put back a file that lacks the other's key. All 100 keys must be there at the end.
TEST(SettingsTest, TwoWritersLoseNothing) {
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        // w is captured by value, because the loop goes on changing it while the threads run.
        writers.emplace_back([file, w] {
            Settings own(file);  // as another process would
            for (int i = 0; i < 25; ++i) own.setString("w" + std::to_string(w) + "-" + std::to_string(i), "x");
        });
    }
    for (auto& t : writers) t.join();
    Settings reader(file);
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 25; ++i) EXPECT_TRUE(reader.string("w" + std::to_string(w) + "-" + std::to_string(i)));
}

// Collects the store's notices for one test.
class SettingsNoticeLog {
public:
    SettingsNoticeLog() {
        // The handler is shared by the process and holds this, so the log must stay at one
        // address, and the destructor must take the handler away before a later notice could reach
        // a destroyed vector.
        Settings::setNoticeHandler([this](const std::string& text) { notices.push_back(text); });
    }
    ~SettingsNoticeLog() { Settings::setNoticeHandler({}); }
    std::vector<std::string> notices;
};

std::vector<fs::path> filesStartingWith(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> found;
    // A search with rfind from position 0 can match only at the front, which makes it a prefix
    // test. The folder must exist, or the iterator throws.
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    return found;
}

std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file that does not parse is renamed aside with its bytes, the person is told once, and the
// store goes on empty; sections of the wrong type in a parsed file are merely ignored.
TEST(SettingsTest, DamagedFileIsKeptAsideAndToldOnce) {
    struct Case {
        std::string content;
        bool keptAside;
    };
    // The rows kept aside are an empty file, JSON cut short, JSON that is not an object, and bytes
    // that are not UTF-8. The last row is a whole object whose "strings" merely has the wrong
    // type, so there is nothing to rescue.
    const Case cases[] = {{"", true},      {"{", true},       {"[1,2]", true}, {"\xff\xfe", true},
                          {"{\"strings\":{\"a\":\"x\"", true}, {"{\"strings\":5}", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        TempDir dir;
        auto file = dir.path() / "defaults.json";
        // The temporary stream is closed at the end of the statement, so the content is on disk
        // before the store looks at it.
        std::ofstream(file, std::ios::binary) << c.content;
        // The log has to exist before the first read, which is when the notice can come.
        SettingsNoticeLog log;
        Settings settings(file);
        EXPECT_FALSE(settings.string("a"));
        // Reads once more so that a notice given on each read would be counted twice below.
        EXPECT_FALSE(settings.string("a"));
        settings.setString("a", "b");
        EXPECT_EQ(settings.string("a"), "b");
        auto aside = filesStartingWith(dir.path(), "defaults.json.bad-");
        if (c.keptAside) {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(contentOf(aside.front()), c.content) << "kept as it was";
            ASSERT_EQ(log.notices.size(), 1u) << "told once";
            // The notice must name the file set aside, or the person could not find the old
            // content.
            EXPECT_NE(log.notices.front().find(aside.front().filename().string()), std::string::npos) << log.notices.front();
        } else {
            EXPECT_TRUE(aside.empty());
            EXPECT_TRUE(log.notices.empty());
        }
    }
}

// Only a regular file of a size we could have written is read; anything else is refused without
// reading it, and a change is refused too rather than overwriting what it could not read.
TEST(SettingsTest, FilesThatAreNotOursToParseAreRefused) {
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    {
        std::ofstream out(file, std::ios::binary);
        out << "{\"strings\":{\"a\":\"";
        // The value alone is as long as the cap, so the JSON around it takes the file over. The
        // block ends to close the stream before the size is taken.
        out << std::string(Settings::kMaxFileSize, 'x') << "\"}}";
    }
    const auto size = fs::file_size(file);
    try {
        (void)Settings(file).string("a");
        ADD_FAILURE() << "a file over the cap was read";
    } catch (const SavedStateError& error) {
        EXPECT_EQ(error.kind(), SavedStateError::Kind::tooLarge);
        EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
    }
    // A change is refused by the same limit before anything is written, which the unchanged size
    // confirms.
    EXPECT_THROW(Settings(file).setString("b", "c"), SavedStateError);
    EXPECT_EQ(fs::file_size(file), size) << "left as it was";

    fs::remove(file);
    // Opening a pipe for reading normally waits until somebody opens it for writing. Nobody does
    // here, so a plain open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    try {
        (void)Settings(file).string("a");  // must not wait for a writer
        ADD_FAILURE() << "a pipe was read";
    } catch (const SavedStateError& error) {
        EXPECT_EQ(error.kind(), SavedStateError::Kind::notRegularFile);
    }
    fs::remove(file);
    // The link leads to a file of valid JSON, so it is the link that is refused and not the
    // content.
    std::ofstream(dir.path() / "elsewhere") << "{}";
    fs::create_symlink(dir.path() / "elsewhere", file);
    EXPECT_THROW((void)Settings(file).string("a"), SavedStateError);
}

// Reads share one parsed copy per file; a file changed in place by somebody else is read again.
TEST(SettingsTest, AFileChangedInPlaceIsReadAgain) {
    TempDir dir;
    auto file = dir.path() / "defaults.json";
    Settings settings(file);
    settings.setString("a", "1");
    EXPECT_EQ(settings.string("a"), "1");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << R"({"strings":{"a":"2"}})";
    EXPECT_EQ(settings.string("a"), "2");
    // This text is exactly as long as the one before it and goes into the same file, so neither
    // the size nor the inode gives the change away. It is then read through a new Settings, which
    // must not be served the old shared copy.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << R"({"strings":{"a":"3"}})";
    EXPECT_EQ(Settings(file).string("a"), "3");
}

TEST(SettingsTest, AFailedWriteSaysWhereAndWhyAndLeavesNothingBehind) {
    TempDir dir;
    fs::create_directory(dir.path() / "f");
    auto file = dir.path() / "f" / "defaults.json";
    // A folder where the file belongs: the rename over it fails.
    fs::create_directory(file);
    try {
        replaceFileAtomically(file, "{}");
        ADD_FAILURE() << "the write claimed to work";
    } catch (const SavedStateError& error) {
        EXPECT_EQ(error.kind(), SavedStateError::Kind::saveFailed);
        // Matches only the start of the message, the path and the opening bracket; the system's
        // reason after it is left open.
        EXPECT_EQ(std::string(error.what()).rfind("保存失败：" + file.string() + "（", 0), 0u) << error.what();
    }
    EXPECT_EQ(filesStartingWith(dir.path() / "f", "defaults.json.tmp").size(), 0u) << "no temporary file is left";
    // Here the parent folder is missing, another way to fail that must end in the same type of
    // error.
    EXPECT_THROW(replaceFileAtomically(dir.path() / "missing" / "x", "{}"), SavedStateError);
}

TEST(AppDirsTest, OverridesAndPrivateFolders) {
    TempDir dir;
    AppDirs::setOverride(dir.path() / "c", dir.path() / "d");
    EXPECT_EQ(AppDirs::configDir(), dir.path() / "c");
    EXPECT_EQ(AppDirs::dataDir(), dir.path() / "d");
    // The two arguments differ in meaning: nullopt takes the override away, while an empty path is
    // an override that says there is no data folder.
    AppDirs::setOverride(std::nullopt, fs::path());
    EXPECT_FALSE(AppDirs::dataDir()) << "an empty override stands for no data folder";
    // The overrides are static and would otherwise still hold in the tests that follow.
    AppDirs::setOverride(std::nullopt, std::nullopt);
    // Neither level exists yet, and both must end up private, not just the innermost one.
    EXPECT_TRUE(createPrivateDirectory(dir.path() / "a" / "b"));
    EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
    EXPECT_EQ(modeOf(dir.path() / "a" / "b"), 0700u);
}

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnvironment {
public:
    void unset(const char* name) {
        remember(name);
        ::unsetenv(name);
    }
    void set(const char* name, const char* value) {
        remember(name);
        ::setenv(name, value, 1);
    }
    ~ScopedEnvironment() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    // Must run before the variable is changed. The value is copied because a later setenv or
    // unsetenv may invalidate the pointer from getenv, and nullopt keeps "not set" apart from "set
    // to nothing".
    void remember(const char* name) {
        const char* value = std::getenv(name);
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(AppDirsTest, RelativeXdgFoldersAreIgnored) {
    ScopedEnvironment environment;
    // With these two gone, only HOME and the XDG variables can decide the folders.
    for (const char* name : {"KESTRO_CONFIG_DIR", "KESTRO_DATA_DIR"}) environment.unset(name);
    environment.set("HOME", "/home/someone");
    // A relative value would mean a different folder for each working directory, so the default
    // below HOME is expected instead. Absolute values, set further down, are used with "kestro"
    // appended.
    environment.set("XDG_CONFIG_HOME", "relative/config");
    environment.set("XDG_DATA_HOME", "data");
    EXPECT_EQ(AppDirs::configDir(), fs::path("/home/someone/.config/kestro"));
    EXPECT_EQ(AppDirs::dataDir(), fs::path("/home/someone/.local/share/kestro"));
    environment.set("XDG_CONFIG_HOME", "/x/config");
    environment.set("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(AppDirs::configDir(), fs::path("/x/config/kestro"));
    EXPECT_EQ(AppDirs::dataDir(), fs::path("/x/data/kestro"));
}

TEST(AppDirsTest, WithoutAHomeNothingIsGuessed) {
    ScopedEnvironment environment;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "KESTRO_CONFIG_DIR", "KESTRO_DATA_DIR"})
        environment.unset(name);
    EXPECT_THROW(AppDirs::configDir(), NoHomeError) << "not ./.kestro in whatever folder this runs in";
    EXPECT_THROW(AppDirs::dataDir(), NoHomeError);
    EXPECT_THROW(Settings::standard(), NoHomeError);
}

// A folder for private files that somebody else could read or swap is refused; one of ours that
// is merely open to others is closed.
TEST(AppDirsTest, AnExistingPrivateFolderMustBeOurOwnRealFolder) {
    TempDir dir;
    fs::create_directory(dir.path() / "elsewhere");
    ::chmod((dir.path() / "elsewhere").c_str(), 0755);
    // The target belongs to the user running the test but has mode 0755. Through a link it is
    // refused and left alone, whereas the real folder "open" below, with the same mode, is
    // tightened to 0700.
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "link");
    EXPECT_FALSE(createPrivateDirectory(dir.path() / "link")) << "a symbolic link to a folder others may open";
    EXPECT_EQ(modeOf(dir.path() / "elsewhere"), 0755u) << "what the link's owner set is not changed";
    // A dotfile manager's link to a private folder of ours is used.
    fs::create_directory(dir.path() / "private");
    ::chmod((dir.path() / "private").c_str(), 0700);
    fs::create_directory_symlink(dir.path() / "private", dir.path() / "stowed");
    EXPECT_TRUE(createPrivateDirectory(dir.path() / "stowed"));
    // Saves through the link, so the file must turn up in the folder behind it.
    Settings(dir.path() / "stowed" / "defaults.json").setString("a", "b");
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "private" / "defaults.json"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "stowed")) << "the link stays";

    // The mode is set by chmod, since what create_directory gives depends on the umask.
    fs::create_directory(dir.path() / "open");
    ::chmod((dir.path() / "open").c_str(), 0755);
    EXPECT_TRUE(createPrivateDirectory(dir.path() / "open"));
    EXPECT_EQ(modeOf(dir.path() / "open"), 0700u);

    fs::create_directory(dir.path() / "theirs");
    // Only a privileged process can give a folder away, and such a process could still open it.
    // The refusal must therefore come from comparing the owner and not from a failed access.
    ASSERT_EQ(::chown((dir.path() / "theirs").c_str(), 65534, 65534), 0) << "this case needs root (CI runs as root)";
    EXPECT_FALSE(createPrivateDirectory(dir.path() / "theirs")) << "another user's folder";
    EXPECT_THROW(Settings(dir.path() / "theirs" / "defaults.json").string("a"), SavedStateError);
}

TEST(SettingsTest, TheLockFileIsNeverOpenedThroughALink) {
    TempDir dir;
    fs::create_directory(dir.path() / "config");
    // The link points at nothing. Opening it for creation would make "target" if the link were
    // followed, so the absence of that file is the proof.
    fs::create_symlink(dir.path() / "target", dir.path() / "config" / "defaults.json.lock");
    Settings settings(dir.path() / "config" / "defaults.json");
    // Without its lock a change could lose another process's change, so it is refused.
    EXPECT_THROW(settings.setString("a", "b"), SavedStateError);
    EXPECT_FALSE(fs::exists(dir.path() / "target")) << "the link was not followed";
    EXPECT_FALSE(fs::exists(settings.file()));
}

TEST(Base64Test, StrictDecoding) {
    // The first two bytes are chosen to give + and /, the two characters in which the standard
    // alphabet differs from the URL one. Four bytes leave one over after a group of three, hence
    // the two padding signs.
    std::vector<uint8_t> bytes{0xfb, 0xff, 0x00, 'a'};
    EXPECT_EQ(base64Encode(bytes), "+/8AYQ==");
    EXPECT_EQ(base64Decode("+/8AYQ=="), bytes);
    EXPECT_EQ(base64Decode(""), std::vector<uint8_t>{});
    // In turn: one padding sign short, a space, a line break, padding in the middle, and
    // characters outside the alphabet.
    for (const char* bad : {"+/8AYQ=", "+/8A YQ==", "+/8AY\n==", "+/8=AYQ=", "****"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(UTF8Test, ValidationAndLossyDecoding) {
    // The length comes from strlen, so these samples cannot contain a zero byte.
    auto bytes = [](const char* s) { return std::span(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); };
    EXPECT_TRUE(isValidUTF8(bytes("电视 ok")));
    EXPECT_FALSE(isValidUTF8(bytes("\xe7\x94")));        // cut short
    EXPECT_FALSE(isValidUTF8(bytes("\xc0\xaf")));        // overlong
    EXPECT_FALSE(isValidUTF8(bytes("\xed\xa0\x80")));    // surrogate
    // Two bytes of an unfinished three-byte character become one replacement character, not two.
    EXPECT_EQ(decodeUTF8Lossy(bytes("a\xe7\x94")), "a\xEF\xBF\xBD");
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xff escape.
    EXPECT_EQ(decodeUTF8Lossy(bytes("\xff" "b")), "\xEF\xBF\xBD" "b");
}

TEST(TextTest, TrimmedAndErrorTexts) {
    EXPECT_EQ(trimmed(" \t\r\n\v\f客厅 电视\n "), "客厅 电视");
    EXPECT_EQ(trimmed(" \n"), "");
    EXPECT_EQ(trimmed("x"), "x");

    EXPECT_EQ(errorText(std::make_exception_ptr(std::runtime_error("读取文件失败：a.apk（No such file or directory）"))),
              "读取文件失败：a.apk（No such file or directory）");
    EXPECT_EQ(errorText(std::make_exception_ptr(cancellationError())), "已取消");
    // A thrown int has no what() to show, so the fixed text stands in.
    EXPECT_EQ(errorText(std::make_exception_ptr(42)), "未知错误");
}

TEST(NotificationCenterTest, DeliversToNamedObserversUntilUnsubscribed) {
    NotificationCenter center;
    int a = 0, b = 0;
    // Only the address is used, to identify the sender, so the variable needs no value.
    int sender;
    auto subA = center.subscribe("x", [&](const Notification& n) {
        EXPECT_EQ(n.object, &sender);
        ++a;
    });
    auto subB = center.subscribe("y", [&](const Notification&) { ++b; });
    center.post("x", &sender);
    // Dropping the subscription ends the delivery: the second "x" post reaches nobody and a stays
    // at 1.
    subA.reset();
    center.post("x", &sender);
    center.post("y", nullptr);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    // An observer may drop another one during the post.
    NotificationCenter::Subscription later;
    int laterCalls = 0;
    // first subscribes before later and is expected to run before it. It drops later while the
    // post is under way, so the post must not call an observer from a list that has gone stale.
    // The lambda refers to later, which is why that variable is declared ahead of both.
    auto first = center.subscribe("z", [&](const Notification&) { later.reset(); });
    later = center.subscribe("z", [&](const Notification&) { ++laterCalls; });
    center.post("z", nullptr);
    EXPECT_EQ(laterCalls, 0);
}

asio::awaitable<int> valueAfter(double seconds, int value) {
    co_await sleepFor(seconds);
    co_return value;
}

asio::awaitable<std::vector<int>> collectInFinishingOrder() {
    TaskGroup<int> group(co_await asio::this_coro::executor);
    // The delays make the order of finishing, 1, 2, 3, differ from the order of adding, 3, 1, 2.
    group.add(valueAfter(0.06, 3));
    group.add(valueAfter(0.0, 1));
    group.add(valueAfter(0.03, 2));
    std::vector<int> order;
    for (;;) {
        auto r = co_await group.next();
        // An empty result means that no child is left, which is the only way out of the loop.
        if (!r) break;
        order.push_back(*r->value);
    }
    co_return order;
}

asio::awaitable<bool> cancelSlowChild() {
    TaskGroup<int> group(co_await asio::this_coro::executor);
    group.add(valueAfter(30, 1));
    group.add(valueAfter(0, 2));
    auto first = co_await group.next();
    group.cancelAll();
    // A cancelled child is still reported: the 30-second one comes out with a cancellation as its
    // error, and only after that does next() find the group empty.
    auto second = co_await group.next();
    co_return *first->value == 2 && isCancellation(second->error) && !(co_await group.next());
}

TEST(TaskGroupTest, ResultsInFinishingOrderAndCancellation) {
    Runtime runtime;
    EXPECT_EQ(runtime.runSync(collectInFinishingOrder()), (std::vector<int>{1, 2, 3}));
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(runtime.runSync(cancelSlowChild()));
    // Far below the 30 seconds of the slow child, so its sleep must have been cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Fires once, only after a full limit without arming; arming again pushes the deadline on, and
// disarming or stopping keeps it quiet.
asio::awaitable<std::vector<int>> watchdogFirings() {
    auto executor = co_await asio::this_coro::executor;
    // Each callback keeps its own share of the list, so the list exists for as long as a watchdog
    // may still fire into it.
    auto fired = std::make_shared<std::vector<int>>();
    auto watch = [&](int id) { return Watchdog::create(executor, 0.4, [fired, id] { fired->push_back(id); }); };
    auto leftAlone = watch(1);
    auto keptBusy = watch(2);
    auto disarmed = watch(3);
    auto stopped = watch(4);
    for (auto& dog : {leftAlone, keptBusy, disarmed, stopped}) dog->arm();
    disarmed->disarm();
    stopped->stop();
    // With a limit of 0.4 s, dog 1 fires during this loop. Dog 2 is armed for the last time at
    // about 0.6 s and falls due at about 1.0 s, inside the 0.8 s wait that follows.
    for (int i = 0; i < 12; ++i) {  // 0.6 s of arming every 0.05 s
        co_await sleepFor(0.05);
        keptBusy->arm();
    }
    // Returning early hands the unexpected list to the test, whose comparison then shows which
    // dogs fired.
    if (fired->size() != 1) co_return *fired;  // only the dog left alone has fired by now
    co_await sleepFor(0.8);                    // the busy one fires once it is left alone
    leftAlone->arm();                          // an expired dog stays quiet
    // Longer than the 0.4 s limit, so a dog that could be armed again after firing would add a
    // second 1 to the list.
    co_await sleepFor(0.6);
    co_return *fired;
}

int threadsOfThisProcess() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The number follows the eight characters of "Threads:", and stoi skips the white space
        // between them.
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// A command that never goes on the network starts no thread; the first work handed over starts it,
// and a runtime stopped before any work never starts one.
TEST(RuntimeTest, TheNetworkThreadStartsWithTheFirstWork) {
    std::thread([] {}).join();  // a sanitizer starts its own thread with the first one
    const int before = threadsOfThisProcess();
    {
        Runtime idle;
        EXPECT_EQ(threadsOfThisProcess(), before);
        // Asking for the executor after a stop must work without starting the thread after all.
        idle.stop();
        (void)idle.executor();
        EXPECT_EQ(threadsOfThisProcess(), before);
    }
    Runtime runtime;
    EXPECT_FALSE(runtime.isNetworkThread());
    EXPECT_EQ(threadsOfThisProcess(), before);
    // The coroutine reaches runtime through the lambda's captures, which live in the lambda object
    // and not in the coroutine's frame. The lambda is therefore a named variable that outlasts the
    // runSync call.
    auto onNetworkThread = [&]() -> asio::awaitable<bool> { co_return runtime.isNetworkThread(); };
    EXPECT_TRUE(runtime.runSync(onNetworkThread()));
    EXPECT_EQ(threadsOfThisProcess(), before + 1);
    EXPECT_FALSE(runtime.isNetworkThread());
    runtime.stop();
    // A joined thread may be counted for a moment longer.
    EXPECT_TRUE(testing::eventually([&] { return threadsOfThisProcess() == before; }, std::chrono::seconds(5),
                                    "the joined thread to leave the count"));
}

// finish() waits for the work in flight, then ends the thread: a task's last steps run; work that
// never ends is abandoned after the limit; a runtime that never started has nothing to wait for.
TEST(RuntimeTest, FinishWaitsForTheWorkInFlightWithinItsLimit) {
    Runtime never;
    // No work was ever handed over, so finish reports success at once.
    EXPECT_TRUE(never.finish(std::chrono::seconds(1)));

    Runtime runtime;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The flag is passed as a parameter and not captured: the lambda is a temporary that is gone
    // after this statement, while parameters are copied into the coroutine's frame and live as
    // long as it does. The flag is atomic because the network thread sets it and this thread reads
    // it.
    spawnDetached(runtime.executor(), [](std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
        co_await sleepFor(0.1);
        *ended = true;
    }(ended));
    // 30 s is only the upper bound; the work takes about 0.1 s, and true says that it ended within
    // the limit.
    EXPECT_TRUE(runtime.finish(std::chrono::seconds(30)));
    EXPECT_TRUE(*ended) << "the task ran to its end before the thread stopped";

    Runtime endless;
    // Sleeps for an hour, so finish can only return by giving up after its 200 ms.
    spawnDetached(endless.executor(), []() -> asio::awaitable<void> { co_await sleepFor(3600); }());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(endless.finish(std::chrono::milliseconds(200)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "gave up after its limit";
}

// A thread started beside its caller runs its work with every processor its caller may use (it is
// kept off the caller's processor only to start), also when the caller may use only one.
TEST(ThreadBesideTest, RunsWithTheCallersProcessors) {
    auto check = [] {
        cpu_set_t callers;
        ASSERT_EQ(::sched_getaffinity(0, sizeof callers, &callers), 0);
        cpu_set_t seen;
        // Starts out empty, so a failed query in the new thread cannot pass for the caller's set.
        CPU_ZERO(&seen);
        bool ran = false;
        std::thread beside = startBeside([&] {
            ::sched_getaffinity(0, sizeof seen, &seen);
            ran = true;
        });
        // ran and seen are plain variables written by the other thread; only the join makes it
        // correct to read them here.
        beside.join();
        EXPECT_TRUE(ran);
        EXPECT_TRUE(CPU_EQUAL(&seen, &callers)) << CPU_COUNT(&seen) << " of " << CPU_COUNT(&callers) << " processors";
    };
    check();
    // Pid 0 stands for the calling thread, so the narrowed set ends with this thread and does not
    // reach later tests. The processor it is running on is certainly one it may use, and with that
    // one alone there is no other on which to start the new thread.
    std::thread pinned([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(::sched_getcpu(), &one);
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        check();
    });
    pinned.join();
}

TEST(WatchdogTest, FiresOnceAfterAFullLimitWithoutArming) {
    Runtime runtime;
    // Dogs 3 and 4, disarmed and stopped right after arming, must not appear, and 1 and 2 appear
    // once each, in the order in which they ran out.
    EXPECT_EQ(runtime.runSync(watchdogFirings()), (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace kestro::platform
