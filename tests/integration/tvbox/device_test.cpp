// The box as a device over the wire: shell commands of one connection run side by side, what it
// remembers across restarts, its settings from the command line and --box entries.

#include "tvbox/box.h"
#include "tvbox/device_state.h"

#include "box_fixture.h"

#include "../../support/apk_builder.h"
#include "../../support/temp_dir.h"

#include <algorithm>
#include <filesystem>
#include <set>

namespace kestro::tvbox::testing {
namespace {

using kestro::testing::apkWithManifest;

class DeviceTest : public BoxTest {
protected:
    // Pushes a file over "sync:" as a client does before `pm install`.
    static void pushFile(RawClient& client, const std::string& devicePath, const std::string& content, uint32_t localId) {
        auto remote = client.open(localId, "sync:");
        ASSERT_TRUE(remote);
        ASSERT_TRUE(client.writeStream(localId, *remote, pushRequests(devicePath, bytesOf(content)), 65536));
        ASSERT_EQ(textOf(readStream(client, localId, *remote, 8).data), std::string("OKAY") + std::string(4, '\0'));
        client.send(adb::A_CLSE, localId, *remote);
    }
};

// As on a device, every `input` run pays its own start cost, and the runs of one connection do not
// wait for each other: presses sent at once on separate streams arrive in the order their runs
// happen to finish.
TEST_F(DeviceTest, ParallelInputRunsOfOneConnectionFinishInAnyOrder) {
    auto box = startBox([](BoxConfig& c) {
        c.auth = AuthPolicy::off;
        applySetting(c, "input-start", "50");
        applySetting(c, "input-jitter", "400");
    });
    auto client = onlineClient(*box);
    constexpr uint32_t kPresses = 20;
    std::vector<int> sent;
    for (uint32_t i = 0; i < kPresses; ++i) {
        sent.push_back(static_cast<int>(100 + i));
        client->send(adb::A_OPEN, 200 + i, 0, adb::adbCString("shell:input keyevent " + std::to_string(100 + i)));
    }
    std::set<uint32_t> closed;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (closed.size() < kPresses && std::chrono::steady_clock::now() < deadline) {
        auto m = client->read(1s);
        if (m && m->command == adb::A_CLSE) closed.insert(m->arg1);
    }
    ASSERT_EQ(closed.size(), kPresses) << "every run ends within 10 s";
    std::vector<int> recorded;
    for (const auto& key : box->events("key")) recorded.push_back(key["code"].get<int>());
    ASSERT_EQ(recorded.size(), sent.size());
    EXPECT_TRUE(std::is_permutation(recorded.begin(), recorded.end(), sent.begin())) << "each press exactly once";
    // Twenty random start costs of up to 400 ms coming out sorted would take a chance of 1 in 20!.
    EXPECT_NE(recorded, sent) << "the runs did not overlap: they finished in the order they started";
}

TEST_F(DeviceTest, ThePropertiesFollowTheSdkSetting) {
    auto box = startBox([](BoxConfig& c) {
        c.auth = AuthPolicy::off;
        c.model = "Old Box";
        applySetting(c, "sdk", "19");
    });
    auto client = onlineClient(*box);
    EXPECT_EQ(client->shell("getprop ro.build.version.sdk; getprop ro.build.version.release; getprop ro.product.model"),
              "19\n4.4.4\nOld Box\n");
    auto current = startBox([](BoxConfig& c) { c.auth = AuthPolicy::off; });
    EXPECT_EQ(onlineClient(*current)->shell("getprop ro.build.version.sdk; getprop ro.build.version.release"), "30\n11\n");
}

TEST_F(DeviceTest, PackagesAndSettingsOutliveTheBox) {
    const auto dataDir = kestro::testing::makeTempDir("kestro-device");
    auto first = startBox([&](BoxConfig& c) {
        c.auth = AuthPolicy::off;
        c.dataDir = dataDir;
    });
    {
        auto client = onlineClient(*first);
        pushFile(*client, "/data/local/tmp/app.apk", apkWithManifest("tv.kestro.demo", 12), 1);
        EXPECT_EQ(client->shell("pm install -r /data/local/tmp/app.apk && rm /data/local/tmp/app.apk", 2), "Success\n");
        EXPECT_EQ(client->shell("settings put system kestro_volume 7", 3), "");
    }
    first->stop();
    auto again = startBox([&](BoxConfig& c) {
        c.auth = AuthPolicy::off;
        c.dataDir = dataDir;
    });
    auto client = onlineClient(*again);
    EXPECT_EQ(client->shell("pm list packages -3; settings get system kestro_volume"), "package:tv.kestro.demo\n7\n");
    EXPECT_EQ(again->device().package("tv.kestro.demo")->versionCode, 12);
    std::filesystem::remove_all(dataDir);
}

// The client's one-line script for text beyond ASCII, against a box that has the helper.
TEST_F(DeviceTest, UnicodeTextArrivesThroughTheHelperInputMethod) {
    auto box = startBox([](BoxConfig& c) { c.auth = AuthPolicy::off; });
    auto client = onlineClient(*box);
    pushFile(*client, "/data/local/tmp/helper.apk", apkWithManifest("io.appium.settings", 57), 1);
    ASSERT_EQ(client->shell("pm install -r /data/local/tmp/helper.apk", 2), "Success\n");
    const std::string script =
        "prev=$(settings get secure default_input_method); "
        "ime enable io.appium.settings/.UnicodeIME >/dev/null; ime set io.appium.settings/.UnicodeIME >/dev/null; "
        "input text '100%%s&W4xiEA-%sit'\\''s%s&2D3eAA-'; rc=$?; ime set \"$prev\" >/dev/null; exit $rc";
    EXPECT_EQ(client->shell(script, 3), "");
    auto text = box->waitForEvent("text", 2s);
    ASSERT_TRUE(text);
    EXPECT_EQ((*text)["text"], "100% \xE5\xAE\x8C\xE6\x88\x90 it's \xF0\x9F\x98\x80");  // 100% 完成 it's 😀
    auto exit = box->waitForEvent("shell_exit", 2s, [](const auto& e) { return e["command"].template get<std::string>().starts_with("prev="); });
    ASSERT_TRUE(exit);
    EXPECT_EQ((*exit)["status"], 0);
    EXPECT_EQ(box->device().selectedInputMethod(), DeviceState::kDefaultInputMethod);
}

TEST_F(DeviceTest, ARefusedRebootLeavesTheBoxRunning) {
    auto box = startBox([](BoxConfig& c) {
        c.auth = AuthPolicy::off;
        applyFault(c, "reboot-refuse");
    });
    auto client = onlineClient(*box);
    EXPECT_EQ(client->shell("reboot", 1), "reboot: Operation not permitted\n");
    EXPECT_EQ(client->shell("echo still here", 2), "still here\n");
    EXPECT_TRUE(box->events("offline").empty());
    EXPECT_TRUE(box->events("reboot").empty());
    EXPECT_TRUE(box->waitForEvent("fault", 1s, [](const auto& e) { return e["name"] == "reboot-refuse"; }));
}

TEST(DeviceSettings, TheNewSettingsComeFromBoxEntriesAndAreChecked) {
    auto config = parseBoxSpec("listen=127.0.0.2:5555,input-start=700,input-jitter=300,sdk=19,"
                               "fail-install=INSTALL_FAILED_UPDATE_INCOMPATIBLE,fault=reboot-refuse,fault=input-delay=0.5",
                               BoxConfig{});
    // The input-delay fault is the start cost in seconds, so the later one wins.
    EXPECT_EQ(config.inputDelaySeconds, 0.5);
    EXPECT_EQ(config.inputJitterSeconds, 0.3);
    EXPECT_EQ(config.sdk, 19);
    EXPECT_EQ(config.packageManager.failure, "INSTALL_FAILED_UPDATE_INCOMPATIBLE");
    EXPECT_TRUE(config.faults.refuseReboot);
    EXPECT_EQ(parseBoxSpec("input-start=700", BoxConfig{}).inputDelaySeconds, 0.7);
    auto fromJson = parseBoxesJson(nlohmann::json::parse(R"({"boxes": [{"input-start": 250, "sdk": 26}]})"), BoxConfig{});
    ASSERT_EQ(fromJson.size(), 1u);
    EXPECT_EQ(fromJson[0].inputDelaySeconds, 0.25);
    EXPECT_EQ(fromJson[0].sdk, 26);
    for (const char* bad : {"sdk=0", "sdk=x", "sdk=100", "input-start=-1", "input-jitter=soon", "fail-install=",
                            "max-payload=1048577"}) {
        EXPECT_THROW(parseBoxSpec(bad, BoxConfig{}), std::invalid_argument) << bad;
    }
}

}  // namespace
}  // namespace kestro::tvbox::testing
