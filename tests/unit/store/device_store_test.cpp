// The device store on disk: saving, loading, damage and concurrent writers share one fixture with a
// private folder, so their cases stay in one file.

#include "store/device_store.h"

#include "platform/app_dirs.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <thread>

namespace kestro::store {

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into the unnamed
// namespace below, so this overload stands outside it.
void PrintTo(const TVDevice& device, std::ostream* out) {
    *out << "{host \"" << device.host << "\", name \"" << device.name << "\", lastConnected ";
    // The time is printed as raw clock ticks, so two times that differ by a single tick look
    // different in a failure message, and "absent" cannot be mistaken for tick 0.
    if (device.lastConnected)
        *out << device.lastConnected->time_since_epoch().count();
    else
        *out << "absent";
    *out << "}";
}

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;
using Property = DeviceStore::Property;

// The instant `seconds` + `nanoseconds` after 2001-01-01 00:00:00 UTC, built from integers so that
// expected times do not go through the store's own conversion.
TimePoint referenceTime(int64_t seconds, int64_t nanoseconds = 0) {
    // 978'307'200 is the Unix time of 2001-01-01 00:00:00 UTC. Seconds and nanoseconds are added
    // as integers, so a time before the reference date is written with a positive fraction:
    // -86400.25 becomes referenceTime(-86401, 750'000'000).
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(978'307'200 + seconds) +
                                                                      std::chrono::nanoseconds(nanoseconds)));
}

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

fs::path makeTempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string. After the call the same string holds the name of the created folder and is returned
    // as the path.
    std::string pattern = (fs::temp_directory_path() / "kestro-store-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Each test gets a fresh fixture and with it a new folder, so no case sees another's settings.
// Stores made by makeStore call back into the fixture for the time and must not outlive it.
class DeviceStoreTest : public ::testing::Test {
protected:
    ~DeviceStoreTest() override {
        // The overload that takes an error code reports a failed removal there instead of throwing
        // a filesystem error, which would end the whole test program from a destructor.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // A store over the test's settings file whose clock reads `now`.
    DeviceStore makeStore() {
        // The clock captures the fixture, not the value of now. A test can therefore set now after
        // the store was made, and the next markConnected uses the new reading.
        return DeviceStore(settings, [this] { return now; });
    }

    // Writes the raw bytes past the store, so a test can plant lists that the store itself would
    // not write. A store reads them when it is made, so call this before makeStore.
    void storeList(std::string_view json) { settings.setData(DeviceStore::kDevicesKey, bytes(json)); }

    // Keeps a missing entry apart from an empty one: nullopt means there is no such key as data,
    // while a stored list of zero bytes comes back as "".
    std::optional<std::string> storedList() const {
        auto data = settings.data(DeviceStore::kDevicesKey);
        if (!data) return std::nullopt;
        return std::string(data->begin(), data->end());
    }

    std::optional<std::string> storedHost() const { return settings.string(DeviceStore::kLastHostKey); }

    // Members are built in the order they are declared. The folder has to exist before settings
    // takes a path inside it, so dir_ must stay above settings.
    fs::path dir_ = makeTempDir();
    platform::Settings settings{dir_ / "defaults.json"};
    // A quarter of a second has an exact binary form. A time stored as a floating-point number
    // therefore reads back equal to now, and tests can compare with it directly.
    TimePoint now = referenceTime(800'000'000, 250'000'000);
};

// The last check keeps construction and the getters free of side effects: asking a new store for
// its state must not create the settings file.
TEST_F(DeviceStoreTest, FirstStartIsEmptyAndWritesNothing) {
    auto store = makeStore();
    EXPECT_TRUE(store.devices().empty());
    EXPECT_EQ(store.lastConnectedHost(), std::nullopt);
    EXPECT_EQ(store.lastConnected(), std::nullopt);
    EXPECT_FALSE(fs::exists(settings.file()));
}

// Loading: what each stored list gives. Every case also remembers a last host, which is loaded
// whatever happens to the list, and no case may touch the stored bytes.
struct LoadCase {
    // The label also becomes the test's name through the lambda at the end of the list, so it must
    // be unique and made of letters, digits or underscores.
    const char* label;
    std::string stored;
    std::optional<std::vector<TVDevice>> loads;  // absent: the list is rejected as a whole
};
void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.label; }

class DeviceStoreLoadTest : public DeviceStoreTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(DeviceStoreLoadTest, LoadsTheListOrRejectsItWhole) {
    const LoadCase& c = GetParam();
    storeList(c.stored);
    settings.setString(DeviceStore::kLastHostKey, "10.0.0.2");

    auto store = makeStore();

    EXPECT_EQ(store.lastConnectedHost(), "10.0.0.2");
    // This also holds for the "noBytes" case: the entry is rejected as a list, yet it must still
    // be there afterwards as zero bytes, not be gone.
    EXPECT_EQ(storedList(), c.stored) << "loading must not rewrite the list";
    // An accepted empty list and a rejected list both leave the store without devices. The
    // optional keeps the two expectations apart: "emptyList" compares with an empty vector,
    // "notJson" takes the other branch.
    if (c.loads) {
        EXPECT_EQ(store.devices(), *c.loads);
    } else {
        EXPECT_TRUE(store.devices().empty());
        EXPECT_EQ(store.lastConnected(), std::nullopt) << "a remembered host without a list has no device";
    }
}

// Passing this vector makes an optional that holds an empty list. Writing {} in its place would
// make the optional absent, and "emptyList" would then expect a rejection.
const std::vector<TVDevice> none;

// The cases fix these rules: host and name must be present and be text, the time may be missing or
// null but must otherwise be a number, and unknown keys are skipped. One element that breaks a
// rule rejects the list, as in "oneBadElementAmongGoodOnes", where the valid first device is
// dropped too. Times count seconds from the reference date, so 788918400.5 is expected as
// 788918400 s plus 500'000'000 ns.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceStoreLoadTest,
    ::testing::Values(
        LoadCase{"full", R"([{"host":"10.0.0.2","name":"客厅","lastConnected":788918400.5}])",
                 std::vector<TVDevice>{{"10.0.0.2", "客厅", referenceTime(788918400, 500'000'000)}}},
        LoadCase{"nullTime", R"([{"host":"10.0.0.2","name":"A","lastConnected":null}])",
                 std::vector<TVDevice>{{"10.0.0.2", "A", std::nullopt}}},
        LoadCase{"missingTime", R"([{"host":"10.0.0.2","name":"A"},{"host":"10.0.0.3","name":"B"}])",
                 std::vector<TVDevice>{{"10.0.0.2", "A", std::nullopt}, {"10.0.0.3", "B", std::nullopt}}},
        LoadCase{"otherKeyOrderAndUnknownKeys",
                 R"([{"lastConnected":1,"port":5555,"name":"B","host":"10.0.0.3","x":{"y":[]}}])",
                 std::vector<TVDevice>{{"10.0.0.3", "B", referenceTime(1)}}},
        LoadCase{"integerTime", R"([{"host":"h","name":"n","lastConnected":788918400}])",
                 std::vector<TVDevice>{{"h", "n", referenceTime(788918400)}}},
        LoadCase{"timeBeforeTheReferenceDate", R"([{"host":"h","name":"n","lastConnected":-86400.25}])",
                 std::vector<TVDevice>{{"h", "n", referenceTime(-86401, 750'000'000)}}},
        LoadCase{"spacesAndLineBreaks", "[\n  { \"host\" : \"h\", \"name\" : \"n\" }\n]\n",
                 std::vector<TVDevice>{{"h", "n", std::nullopt}}},
        LoadCase{"escapes", R"([{"host":"h","name":"a\"b\\c\u5ba2\n"}])",
                 std::vector<TVDevice>{{"h", "a\"b\\c客\n", std::nullopt}}},
        LoadCase{"emptyList", "[]", none},
        LoadCase{"missingName", R"([{"host":"10.0.0.2"}])", std::nullopt},
        LoadCase{"missingHost", R"([{"name":"A"}])", std::nullopt},
        LoadCase{"numberHost", R"([{"host":10,"name":"A"}])", std::nullopt},
        LoadCase{"nullName", R"([{"host":"10.0.0.2","name":null}])", std::nullopt},
        LoadCase{"timeAsText", R"([{"host":"10.0.0.2","name":"A","lastConnected":"2026-01-01T00:00:00Z"}])",
                 std::nullopt},
        LoadCase{"timeAsBoolean", R"([{"host":"10.0.0.2","name":"A","lastConnected":true}])", std::nullopt},
        LoadCase{"timeAsObject", R"([{"host":"10.0.0.2","name":"A","lastConnected":{}}])", std::nullopt},
        LoadCase{"oneBadElementAmongGoodOnes", R"([{"host":"10.0.0.2","name":"A"},{"host":"10.0.0.3"}])",
                 std::nullopt},
        LoadCase{"elementNotAnObject", R"(["10.0.0.2"])", std::nullopt},
        LoadCase{"objectInsteadOfList", R"({"host":"10.0.0.2","name":"A"})", std::nullopt},
        LoadCase{"notJson", "not json", std::nullopt},
        LoadCase{"truncated", R"([{"host":"10.0.0.2","name":"A")", std::nullopt},
        LoadCase{"trailingGarbage", R"([{"host":"10.0.0.2","name":"A"}]x)", std::nullopt},
        LoadCase{"noBytes", "", std::nullopt},
        LoadCase{"textNotUtf8", "[{\"host\":\"\xff\",\"name\":\"A\"}]", std::nullopt}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.label); });

TEST_F(DeviceStoreTest, ListKeptAsTextInsteadOfBytesIsNotRead) {
    // The JSON itself is valid and would load as data. What stops it is the kind of the entry: the
    // store asks for bytes under this key, and here the key holds text.
    settings.setString(DeviceStore::kDevicesKey, R"([{"host":"10.0.0.2","name":"A"}])");
    auto store = makeStore();
    EXPECT_TRUE(store.devices().empty());
}

TEST_F(DeviceStoreTest, TimeBeyondTheClockRangeStillLoadsTheList) {
    storeList(R"([{"host":"a","name":"A","lastConnected":1e300},{"host":"b","name":"B","lastConnected":-1e300}])");
    auto store = makeStore();
    ASSERT_EQ(store.devices().size(), 2u);
    ASSERT_TRUE(store.devices()[0].lastConnected && store.devices()[1].lastConnected);
    // The bound is 100 years either side of the reference date and not an exact limit, since the
    // range depends on the clock's tick. The LL suffix matters because 100 * 365 * 86400 is
    // 3,153,600,000, more than a 32-bit int can hold.
    EXPECT_GT(*store.devices()[0].lastConnected, referenceTime(100LL * 365 * 86400));
    EXPECT_LT(*store.devices()[1].lastConnected, referenceTime(-100LL * 365 * 86400));

    // Written and read again, the pulled-in times stay as they are.
    store.save(store.devices()[0]);
    // Saving the first device under its own name changes no field but writes the list, including
    // both limited times. A new store must then read the same values, so repeated loads and saves
    // do not make the times drift.
    auto reloaded = makeStore();
    EXPECT_EQ(reloaded.devices(), store.devices());
}

TEST_F(DeviceStoreTest, RejectedListIsReplacedByTheNextChange) {
    const std::string bad = R"([{"host":"10.0.0.2","name":"A"},{"host":"10.0.0.3"}])";
    storeList(bad);
    auto store = makeStore();
    ASSERT_TRUE(store.devices().empty());

    store.save({"10.0.0.9", "新设备", std::nullopt});

    EXPECT_EQ(storedList(), R"([{"host":"10.0.0.9","name":"新设备"}])");
}

TEST_F(DeviceStoreTest, AbsentTimesAreWrittenWithoutTheKey) {
    storeList(R"([{"host":"a","name":"A","lastConnected":null},{"host":"b","name":"B"}])");
    auto store = makeStore();

    store.save({"c", "C", std::nullopt});

    // Adding "c" writes the whole list again, so the explicit null of "a" turns into a missing key
    // although "a" itself was not touched.
    EXPECT_EQ(storedList(), R"([{"host":"a","name":"A"},{"host":"b","name":"B"},{"host":"c","name":"C"}])");
}

TEST_F(DeviceStoreTest, StoredBytesComeBackUnchangedAfterAChange) {
    // Times as a phone records them (many fraction digits), whole seconds, before the reference
    // date, and text that needs escaping.
    const std::string lists[] = {
        R"([{"host":"10.0.0.2","name":"客厅","lastConnected":788918400.5}])",
        R"([{"host":"10.0.0.2","name":"客厅","lastConnected":794567123.8123456},{"host":"192.168.1.20","name":"卧室"}])",
        R"([{"host":"a","name":"A","lastConnected":788918400},{"host":"b","name":"B","lastConnected":-3600.125}])",
        R"([{"host":"a","name":"quote \" backslash \\ newline \n","lastConnected":0.001}])",
        R"([])",
    };
    // The rounds share one settings file, so the list and the last host are set again before each
    // store is made.
    for (const std::string& list : lists) {
        storeList(list);
        settings.remove(DeviceStore::kLastHostKey);
        auto store = makeStore();
        // Removing a host that is not saved changes nothing but still writes the list.
        store.remove({"not saved", "", std::nullopt});
        // Byte equality pins the written form: keys in the order host, name, lastConnected, no
        // spaces, non-ASCII text unescaped, and whole seconds without a decimal point. The number
        // 794567123.8123456 must also survive the way to a clock time and back with the same
        // digits.
        EXPECT_EQ(storedList(), list);
    }
}

TEST_F(DeviceStoreTest, WritesOnlyItsOwnTwoKeys) {
    settings.setString("com.kestro.adbkey.b64", "a2V5");
    settings.setData("com.kestro.other", bytes("xyz"));
    auto store = makeStore();
    // markConnected writes both the list and the last host, and clearAll empties both, so together
    // they cover writing and clearing for the two keys. The foreign entries, one text and one
    // data, must come through both changes.
    store.markConnected({"10.0.0.2", "客厅", std::nullopt});
    store.clearAll();
    EXPECT_EQ(settings.string("com.kestro.adbkey.b64"), "a2V5");
    EXPECT_EQ(settings.data("com.kestro.other"), bytes("xyz"));
}

TEST_F(DeviceStoreTest, MarkConnectedRenamesInPlaceAndSetsTheTime) {
    storeList(R"([{"host":"a","name":"A","lastConnected":100},{"host":"b","name":"Old"},{"host":"c","name":"C"}])");
    auto store = makeStore();
    // Set after the store was made, so the check below also shows that the clock is read at the
    // time of the call and not when the store is built.
    now = referenceTime(788918400, 250'000'000);

    // The time passed in is replaced by the current one.
    store.markConnected({"b", "New", referenceTime(5)});

    const TVDevice marked{"b", "New", referenceTime(788918400, 250'000'000)};
    EXPECT_EQ(store.devices(), (std::vector<TVDevice>{{"a", "A", referenceTime(100)}, marked, {"c", "C", std::nullopt}}));
    EXPECT_EQ(store.lastConnectedHost(), "b");
    EXPECT_EQ(store.lastConnected(), marked);
    // "b" had no time before and keeps its place between "a" and "c". Its new time, 788918400 s
    // plus 250'000'000 ns, is written as 788918400.25.
    EXPECT_EQ(storedList(),
              R"([{"host":"a","name":"A","lastConnected":100},{"host":"b","name":"New","lastConnected":788918400.25},)"
              R"({"host":"c","name":"C"}])");
    EXPECT_EQ(storedHost(), "b");
}

TEST_F(DeviceStoreTest, MarkConnectedAppendsANewHost) {
    storeList(R"([{"host":"a","name":"A"}])");
    settings.setString(DeviceStore::kLastHostKey, "a");
    auto store = makeStore();

    store.markConnected({"z", "Z", std::nullopt});

    const TVDevice marked{"z", "Z", now};
    EXPECT_EQ(store.devices(), (std::vector<TVDevice>{{"a", "A", std::nullopt}, marked}));
    EXPECT_EQ(store.lastConnected(), marked);
    // The last host was "a" when the store loaded; marking "z" moves it, while "a" stays in the
    // list with no time.
    EXPECT_EQ(storedHost(), "z");
}

TEST_F(DeviceStoreTest, MarkConnectedTimeIsTheOneAStoreLoadedLaterReads) {
    // A clock reading with nanoseconds that the stored number cannot all carry.
    now = TimePoint(std::chrono::duration_cast<TimePoint::duration>(1'700'000'000'123'456'789ns));
    auto store = makeStore();
    store.markConnected({"a", "A", std::nullopt});

    auto later = makeStore();
    // The marking store must hold the time as it can be read back, not the finer clock reading.
    // Otherwise two stores over the same file would disagree about the same device.
    EXPECT_EQ(later.devices(), store.devices());
    ASSERT_TRUE(store.devices()[0].lastConnected);
    // The reading lies 721,692,800.123456789 s after the reference date. Neighbouring doubles of
    // that size are about 119 ns apart, so rounding to one stays well below a microsecond.
    EXPECT_LT(std::chrono::abs(*store.devices()[0].lastConnected - now), 1us);
}

TEST_F(DeviceStoreTest, SaveOfAKnownHostChangesOnlyTheName) {
    storeList(R"([{"host":"a","name":"A","lastConnected":42.5},{"host":"b","name":"B"}])");
    auto store = makeStore();

    // The device passed in has no time. For a known host that does not erase the stored 42.5,
    // because save takes over the name and leaves the time alone.
    store.save({"a", "Renamed", std::nullopt});

    EXPECT_EQ(store.devices(),
              (std::vector<TVDevice>{{"a", "Renamed", referenceTime(42, 500'000'000)}, {"b", "B", std::nullopt}}));
    EXPECT_EQ(storedList(), R"([{"host":"a","name":"Renamed","lastConnected":42.5},{"host":"b","name":"B"}])");
}

TEST_F(DeviceStoreTest, SaveOfANewHostAppendsItAsGiven) {
    storeList(R"([{"host":"a","name":"A"}])");
    auto store = makeStore();

    store.save({"b", "B", referenceTime(7)});

    // For a new host save keeps the time it was given, here 7, while markConnected would replace
    // it with the clock's. Saving is also not connecting, so no last host is stored.
    EXPECT_EQ(store.devices(), (std::vector<TVDevice>{{"a", "A", std::nullopt}, {"b", "B", referenceTime(7)}}));
    EXPECT_EQ(storedList(), R"([{"host":"a","name":"A"},{"host":"b","name":"B","lastConnected":7}])");
    EXPECT_EQ(storedHost(), std::nullopt);
}

TEST_F(DeviceStoreTest, RemovingTheLastConnectedDeviceForgetsTheHost) {
    storeList(R"([{"host":"a","name":"A"},{"host":"b","name":"B"},{"host":"c","name":"C"}])");
    settings.setString(DeviceStore::kLastHostKey, "b");
    auto store = makeStore();
    // Checks the starting point: without a last connected device here, the nullopt checks after
    // the removal would pass without showing anything.
    ASSERT_TRUE(store.lastConnected());

    // Only the host identifies the device to remove.
    store.remove({"b", "another name", referenceTime(1)});

    EXPECT_EQ(store.devices(), (std::vector<TVDevice>{{"a", "A", std::nullopt}, {"c", "C", std::nullopt}}));
    EXPECT_EQ(store.lastConnectedHost(), std::nullopt);
    EXPECT_EQ(store.lastConnected(), std::nullopt);
    EXPECT_EQ(storedHost(), std::nullopt);
    EXPECT_EQ(storedList(), R"([{"host":"a","name":"A"},{"host":"c","name":"C"}])");
}

TEST_F(DeviceStoreTest, RemovingAnUnsavedHostStillClearsAMatchingLastHostAndWrites) {
    // Spaced out, so that the compact form after the change shows the list was written again.
    storeList(R"([ {"host": "a", "name": "A"} ])");
    settings.setString(DeviceStore::kLastHostKey, "x");
    auto store = makeStore();

    store.remove({"x", "", std::nullopt});

    EXPECT_EQ(store.devices(), (std::vector<TVDevice>{{"a", "A", std::nullopt}}));
    EXPECT_EQ(store.lastConnectedHost(), std::nullopt);
    EXPECT_EQ(storedHost(), std::nullopt);
    // No device matched "x", so the list has the same content as before. The missing spaces prove
    // that it was written all the same.
    EXPECT_EQ(storedList(), R"([{"host":"a","name":"A"}])");
}

TEST_F(DeviceStoreTest, RemovingAnotherHostKeepsTheLastHost) {
    storeList(R"([{"host":"a","name":"A"},{"host":"b","name":"B"}])");
    settings.setString(DeviceStore::kLastHostKey, "a");
    auto store = makeStore();

    store.remove({"b", "B", std::nullopt});

    EXPECT_EQ(store.lastConnected(), (TVDevice{"a", "A", std::nullopt}));
    EXPECT_EQ(storedHost(), "a");
}

TEST_F(DeviceStoreTest, ClearAllEmptiesBothEntries) {
    storeList(R"([{"host":"a","name":"A"}])");
    settings.setString(DeviceStore::kLastHostKey, "a");
    auto store = makeStore();

    store.clearAll();

    EXPECT_TRUE(store.devices().empty());
    EXPECT_EQ(store.lastConnectedHost(), std::nullopt);
    // The two entries are cleared differently: the list stays as an empty array, while the last
    // host's key is gone.
    EXPECT_EQ(storedList(), "[]");
    EXPECT_EQ(storedHost(), std::nullopt);
}

TEST_F(DeviceStoreTest, DuplicateHostsFromOutside) {
    const std::string duplicates =
        R"([{"host":"a","name":"first"},{"host":"b","name":"B"},{"host":"a","name":"second"}])";

    {
        storeList(duplicates);
        settings.setString(DeviceStore::kLastHostKey, "a");
        auto store = makeStore();
        EXPECT_EQ(store.devices().size(), 3u) << "a loaded list is used unchanged";
        // Two entries match the last host "a"; the lookup takes the first. The save and the mark
        // that follow also change just index 0 and leave "second" as it was.
        EXPECT_EQ(store.lastConnected(), (TVDevice{"a", "first", std::nullopt}));

        store.save({"a", "renamed", std::nullopt});
        EXPECT_EQ(store.devices()[0].name, "renamed");
        EXPECT_EQ(store.devices()[2].name, "second");

        store.markConnected({"a", "marked", std::nullopt});
        EXPECT_EQ(store.devices()[0], (TVDevice{"a", "marked", now}));
        EXPECT_EQ(store.devices()[2], (TVDevice{"a", "second", std::nullopt}));
    }
    {
        // One remove takes both, even when the device passed is one of the store's own entries,
        // as the device list passes it.
        storeList(duplicates);
        settings.setString(DeviceStore::kLastHostKey, "a");
        auto store = makeStore();
        // The argument refers to an element of the list being changed. If its host were read again
        // while elements move up, index 0 would hold "b" after the first "a" went, and the second
        // "a" would stay. The order a, b, a makes that visible.
        store.remove(store.devices()[0]);
        EXPECT_EQ(store.devices(), (std::vector<TVDevice>{{"b", "B", std::nullopt}}));
        EXPECT_EQ(store.lastConnectedHost(), std::nullopt);
        EXPECT_EQ(storedList(), R"([{"host":"b","name":"B"}])");
    }
}

TEST_F(DeviceStoreTest, HostsAreComparedExactly) {
    struct Case {
        const char* saved;
        const char* other;
    };
    // Each pair differs by something a lenient comparison might smooth over: a trailing or leading
    // space, letter case, or zeros in a number. The store must treat the two as different hosts.
    const Case cases[] = {{"10.0.0.2", "10.0.0.2 "}, {"10.0.0.2", " 10.0.0.2"}, {"tv.local", "TV.local"},
                          {"10.0.0.2", "10.000.0.2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("saved \"") + c.saved + "\", other \"" + c.other + "\"");
        settings.remove(DeviceStore::kDevicesKey);
        // The last host starts as the saved one, so the later checks can tell the calls apart:
        // saving the other host leaves it alone, and marking the other host moves it.
        settings.setString(DeviceStore::kLastHostKey, c.saved);
        auto store = makeStore();
        store.save({c.saved, "A", std::nullopt});

        store.save({c.other, "B", std::nullopt});
        ASSERT_EQ(store.devices().size(), 2u);
        EXPECT_EQ(store.devices()[0].name, "A");
        EXPECT_EQ(store.lastConnected()->host, c.saved);

        store.markConnected({c.other, "C", std::nullopt});
        EXPECT_EQ(store.devices()[0], (TVDevice{c.saved, "A", std::nullopt}));
        EXPECT_EQ(store.lastConnected()->host, c.other);

        store.remove({c.saved, "", std::nullopt});
        EXPECT_EQ(store.devices(), (std::vector<TVDevice>{{c.other, "C", now}}));
        // Removing the saved host must not clear the last host, which by now is the similar but
        // different other one.
        EXPECT_EQ(store.lastConnectedHost(), c.other);
    }
}

TEST_F(DeviceStoreTest, TextThatIsNotUtf8IsStoredReplacedAndHeldAsStored) {
    storeList(R"([{"host":"a","name":"A"}])");
    auto store = makeStore();

    // Text that is not UTF-8 has no JSON form.
    store.save({"b", "\xff\xfe", std::nullopt});

    // Each of the two invalid bytes becomes one U+FFFD replacement character, and the device is
    // saved instead of the change failing.
    EXPECT_EQ(storedList(), "[{\"host\":\"a\",\"name\":\"A\"},{\"host\":\"b\",\"name\":\"\uFFFD\uFFFD\"}]");
    EXPECT_EQ(store.devices(), makeStore().devices()) << "what the store holds is what a later load reads";
}

// Observers are told right after each field changes and read the new value then.
TEST_F(DeviceStoreTest, ObserversSeeEachChangedFieldsNewValue) {
    struct Case {
        const char* what;
        std::function<void(DeviceStore&)> change;
        // The fields the change must announce. In each round "a" is the last host, so removing "a"
        // announces both fields while removing "b" announces the devices alone.
        std::set<Property> changed;
    };
    const Case cases[] = {
        {"markConnected", [](DeviceStore& s) { s.markConnected({"c", "C", std::nullopt}); },
         {Property::devices, Property::lastConnectedHost}},
        {"save", [](DeviceStore& s) { s.save({"b", "Bee", std::nullopt}); }, {Property::devices}},
        {"remove last connected", [](DeviceStore& s) { s.remove({"a", "", std::nullopt}); },
         {Property::devices, Property::lastConnectedHost}},
        {"remove other", [](DeviceStore& s) { s.remove({"b", "", std::nullopt}); }, {Property::devices}},
        {"clearAll", [](DeviceStore& s) { s.clearAll(); }, {Property::devices, Property::lastConnectedHost}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        storeList(R"([{"host":"a","name":"A"},{"host":"b","name":"B"}])");
        settings.setString(DeviceStore::kLastHostKey, "a");
        auto store = makeStore();
        // A copy of the store's values taken inside the callback. Reading them after the change
        // would not show whether the new value was already in place when the observer was called.
        struct Seen {
            Property property;
            std::vector<TVDevice> devices;
            std::optional<std::string> host;
        };
        std::vector<Seen> seen;
        auto subscription = store.subscribe(
            [&](Property property) { seen.push_back({property, store.devices(), store.lastConnectedHost()}); });

        c.change(store);

        // A set ignores repeated calls and their order; what counts is which fields were
        // announced.
        std::set<Property> told;
        for (const Seen& s : seen) {
            told.insert(s.property);
            // Just the announced field is compared. When one change touches two fields, the other
            // may still have its old value during this call.
            if (s.property == Property::devices) {
                EXPECT_EQ(s.devices, store.devices());
            } else {
                EXPECT_EQ(s.host, store.lastConnectedHost());
            }
        }
        EXPECT_EQ(told, c.changed);
    }
}

TEST_F(DeviceStoreTest, SubscriptionEndsTheCallsAndMayOutliveTheStore) {
    int first = 0;
    int second = 0;
    // Declared outside the block so that it is still there after the store has been destroyed,
    // which the last step of this test needs.
    DeviceStore::Subscription kept;
    {
        auto store = makeStore();
        // Declared before the first observer because that lambda captures it by reference. It is
        // filled in further down, before the first save triggers a call.
        DeviceStore::Subscription secondSubscription;
        // The first observer ends the second one's subscription during a round of calls.
        auto firstSubscription = store.subscribe([&](Property) {
            ++first;
            secondSubscription.reset();
        });
        secondSubscription = store.subscribe([&](Property) { ++second; });
        store.save({"a", "A", std::nullopt});
        EXPECT_EQ(first, 1);
        // The second observer was still subscribed when the save began. Its count of 0 shows that
        // a subscription ended during a round gets no call later in the same round.
        EXPECT_EQ(second, 0);

        // A moved subscription keeps observing; ending it stops the calls.
        kept = std::move(firstSubscription);
        // The same host and name again: the list's content does not change, yet save still calls
        // the observers.
        store.save({"a", "A", std::nullopt});
        EXPECT_EQ(first, 2);
        kept.reset();
        store.save({"a", "A", std::nullopt});
        EXPECT_EQ(first, 2);

        kept = store.subscribe([](Property) {});
    }
    kept.reset();  // the store is gone; this must do nothing
}

// Two stores over one file (the app and a command) each change what is on disk, not the list they
// loaded: neither loses the other's change.
TEST_F(DeviceStoreTest, ChangesOfTwoStoresAreMerged) {
    storeList(R"([{"host":"a","name":"A"},{"host":"b","name":"B"}])");
    auto app = makeStore();
    auto command = makeStore();

    // Both stores loaded a, b. The file then goes to a, b, c, then a, b, c, d, then b, c, d, and
    // at last "b" is renamed. If app wrote from the list it had loaded, its first change would
    // already drop "c".
    command.save({"c", "C", std::nullopt});
    app.markConnected({"d", "D", std::nullopt});
    command.remove({"a", "", std::nullopt});
    app.save({"b", "Bee", std::nullopt});

    const std::vector<TVDevice> expected{{"b", "Bee", std::nullopt}, {"c", "C", std::nullopt}, {"d", "D", now}};
    EXPECT_EQ(app.devices(), expected);
    EXPECT_EQ(makeStore().devices(), expected);
    EXPECT_EQ(makeStore().lastConnectedHost(), "d");

    // The command's store catches up when asked, and tells its observers.
    int told = 0;
    auto subscription = command.subscribe([&](Property) { ++told; });
    // The command's own last change was removing "a", when "b" still had its old name. The rename
    // made by app is what this reload brings in.
    EXPECT_TRUE(command.reload());
    EXPECT_EQ(command.devices(), expected);
    EXPECT_EQ(command.lastConnectedHost(), "d");
    EXPECT_EQ(told, 1) << "the devices changed; the last host it had already read in its own change";
    EXPECT_FALSE(command.reload()) << "nothing changed since";
    EXPECT_EQ(told, 1);
}

TEST_F(DeviceStoreTest, DamagedListIsKeptAsideByTheNextChange) {
    const std::string bad = R"([{"host":"10.0.0.2","name":"A"},{"host":"10.0.0.3"}])";
    storeList(bad);
    std::vector<std::string> notices;
    // The handler is shared by the program and refers to the local vector, so it is taken out
    // again after the save, before the vector goes out of scope.
    platform::Settings::setNoticeHandler([&](const std::string& text) { notices.push_back(text); });
    auto store = makeStore();
    EXPECT_TRUE(notices.empty()) << "loading changes nothing and tells nothing";

    store.save({"10.0.0.9", "新设备", std::nullopt});
    platform::Settings::setNoticeHandler({});

    std::vector<fs::path> aside;
    // rfind with position 0 tests whether the name starts with this text. The rest of the name is
    // left open, so the test does not depend on how it is chosen.
    for (const auto& entry : fs::directory_iterator(dir_))
        if (entry.path().filename().string().rfind("defaults.json.devices.bad-", 0) == 0) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(aside.front(), std::ios::binary);
    // The copy set aside must match the rejected list byte for byte, including the good first
    // device that the new list no longer has.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bad);
    EXPECT_EQ(notices.size(), 1u);
}

// A change that cannot be saved says so and is not taken: the store keeps what is on disk.
TEST_F(DeviceStoreTest, AChangeThatCannotBeSavedThrowsAndIsNotTaken) {
    storeList(R"([{"host":"a","name":"A"}])");
    auto store = makeStore();
    int told = 0;
    auto subscription = store.subscribe([&](Property) { ++told; });
    // Our folder handed to another user: it is no longer a folder we may keep state in.
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0) << "this case needs root (CI runs as root)";
    try {
        store.save({"b", "B", std::nullopt});
        // Records the failure without leaving the test, so the folder is still handed back below.
        ADD_FAILURE() << "the save claimed to work";
    } catch (const platform::SavedStateError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("保存失败：", 0), 0u) << error.what();
    }
    EXPECT_THROW(store.clearAll(), platform::SavedStateError);
    // Ownership is restored before the stored list is read again, so the last check looks at the
    // file under normal conditions.
    ASSERT_EQ(::chown(dir_.c_str(), ::geteuid(), ::getegid()), 0);
    EXPECT_EQ(store.devices(), (std::vector<TVDevice>{{"a", "A", std::nullopt}}));
    EXPECT_EQ(told, 0);
    EXPECT_EQ(storedList(), R"([{"host":"a","name":"A"}])");
}

TEST_F(DeviceStoreTest, ChangeByOneStoreIsSeenByAStoreLoadedAfterIt) {
    auto first = makeStore();
    // Loaded while there was still no list. Without a reload it does not follow the change made by
    // the first store.
    auto earlier = makeStore();
    first.markConnected({"10.0.0.2", "客厅", std::nullopt});

    // Uses its own Settings object over the same path, so what it finds must have come from the
    // file and not from an object shared with the first store.
    DeviceStore second(platform::Settings(settings.file()));
    EXPECT_EQ(second.devices(), first.devices());
    EXPECT_EQ(second.lastConnectedHost(), "10.0.0.2");
    // A store reads its settings once; what it holds is what it writes next.
    EXPECT_TRUE(earlier.devices().empty());
}

// A second process writes one device after another while this one keeps loading new stores: every
// load must see a whole list that the writer had written, never a torn or missing file.
TEST_F(DeviceStoreTest, ConcurrentProcessNeverLeavesAHalfWrittenFile) {
    constexpr int kWrites = 60;
    auto hostOf = [](int i) { return "10.0.1." + std::to_string(i); };
    // A longer name makes each write last long enough for a reader to catch it half done, were it
    // not atomic.
    const std::string longName(2048, 'n');

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips destructors and exit handlers. A normal return
    // would run the fixture's destructor in the child and delete the folder the parent is still
    // reading.
    if (child == 0) {
        DeviceStore writer(platform::Settings(settings.file()));
        // Each host is new, so write i leaves i + 1 devices and the list never shrinks. With names
        // of 2048 characters the file grows to more than 120 KB by the last write.
        for (int i = 0; i < kWrites; ++i) writer.save({hostOf(i), longName, std::nullopt});
        ::_exit(writer.devices().size() == kWrites ? 0 : 1);
    }
    // Stops the writer if this test ends early on a failed assertion.
    struct Reaper {
        pid_t pid;
        // Set once waitpid has collected the child. From then on its process id may belong to
        // another process, so the destructor must not send a signal to it.
        bool done = false;
        // A failed ASSERT returns from the test body, which runs this destructor before the
        // fixture's. Waiting after the kill makes sure the writer is gone before its folder is
        // deleted.
        ~Reaper() {
            if (done) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{child};

    // The number of devices in the previous load. As the writer only adds, a smaller number can
    // only mean a damaged or missing file, since both load as an empty list. Loads before the
    // first write see 0, which is allowed.
    size_t lastSeen = 0;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool finished = false;
    while (!finished) {
        // With WNOHANG waitpid returns 0 while the child runs. The check comes before the load, so
        // the last load starts after the writer has ended and must see all 60 devices. The other
        // way round, the final writes could be missed.
        finished = ::waitpid(child, &status, WNOHANG) == child;
        reaper.done = finished;
        // A new store in each round, because a store does not follow the file by itself after
        // loading.
        DeviceStore reader(platform::Settings(settings.file()));
        const auto& devices = reader.devices();
        ASSERT_GE(devices.size(), lastSeen) << "a later load lost devices: the file was torn or missing";
        for (size_t i = 0; i < devices.size(); ++i) ASSERT_EQ(devices[i].host, hostOf(static_cast<int>(i)));
        lastSeen = devices.size();
        if (!finished && std::chrono::steady_clock::now() > deadline)
            FAIL() << "the writer process did not finish its " << kWrites << " writes within 60 s";
    }
    // The exit status has a meaning only after a normal exit, so this comes first. A status of 0
    // says that the writer itself held 60 devices at the end.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(lastSeen, static_cast<size_t>(kWrites));
}

}  // namespace
}  // namespace kestro::store
