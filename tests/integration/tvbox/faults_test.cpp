/*
 * Switches a fault on in a box through applyFault, talks to the box with a raw client over
 * loopback, and checks what the client sees or what the box logs. The faults that damage a message
 * share one scripted conversation, driveThroughAllMoments, and CorruptionTest then counts the bad
 * messages in its record. The last two tests open no connection: they run applyFault, parseBoxSpec
 * and parseBoxesJson and look at the BoxConfig fields that come out. In the connection tests the
 * fault is set in the callback given to startBox.
 */
#include "tvbox/box.h"

#include "box_fixture.h"

#include <fstream>

namespace kestro::tvbox::testing {
namespace {

class FaultTest : public BoxTest {};

// With auth off a box answers CNXN with CNXN straight away, so silence here comes from the fault.
// silentFor is also false on a closed connection, so the test requires the box to keep the socket
// open as well.
TEST_F(FaultTest, NoHandshakeLeavesTheClientWaiting) {
    auto box = startBox([](BoxConfig& c) {
        c.auth = AuthPolicy::off;
        applyFault(c, "no-handshake");
    });
    RawClient client(box->port());
    client.send(adb::A_CNXN, 0x01000000, 0x10000, adb::adbCString("host::"));
    EXPECT_TRUE(client.silentFor(500ms));
}

// The count takes in the 24-byte headers as well as the payloads: CNXN is 24 + 7 = 31 bytes and
// OPEN is 24 + 13 = 37, each text with its closing NUL.
TEST_F(FaultTest, CloseAfterBytesCountsWhatTheClientSent) {
    auto box = startBox([](BoxConfig& c) {
        c.auth = AuthPolicy::off;
        applyFault(c, "close-after=100");
    });
    RawClient client(box->port());
    client.send(adb::A_CNXN, 0x01000000, 0x10000, adb::adbCString("host::"));  // 31 bytes
    ASSERT_TRUE(client.read()) << "the box closed before 100 bytes";
    client.send(adb::A_OPEN, 1, 0, adb::adbCString("shell:echo 1"));  // 37 bytes, 68 in all
    ASSERT_TRUE(client.read());
    // 24 + 40 = 64 more bytes make 132 in all, which crosses the limit of 100.
    client.send(adb::A_WRTE, 1, 1, Bytes(40, 'x'));  // past 100
    // Output of the echo may still be on its way. closedWithin throws away whatever arrives before
    // the end of the connection.
    EXPECT_TRUE(client.closedWithin(2s));
    EXPECT_TRUE(box->waitForEvent("fault", 1s, [](const auto& e) { return e["name"] == "close-after"; }));
}

TEST_F(FaultTest, StallOkayHoldsBackAcknowledgementsOfMatchingStreamsOnly) {
    auto box = startBox([](BoxConfig& c) {
        c.auth = AuthPolicy::off;
        applyFault(c, "stall-okay=sync:");
    });
    auto client = onlineClient(*box);
    // The sleep keeps this stream open and without output, so the message read after the WRTE
    // below can only be its acknowledgement.
    auto shell = client->open(1, "shell:sleep 5");
    auto sync = client->open(2, "sync:");
    ASSERT_TRUE(shell && sync);
    client->send(adb::A_WRTE, 1, *shell, "x");
    auto ack = client->read();
    ASSERT_TRUE(ack);
    EXPECT_EQ(commandName(ack->command), "OKAY");
    client->send(adb::A_WRTE, 2, *sync, syncRequest("STAT", "/data"));
    // The STAT is answered, but the WRTE that carried it is never acknowledged.
    auto reply = client->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(commandName(reply->command), "WRTE");
    // An OKAY sent before the reply would have been read in its place, and one sent after it would
    // land in this window.
    EXPECT_TRUE(client->silentFor(300ms));
}

// open() returns empty only on a CLSE for its own id and throws when no answer comes, so this
// tells a refusal from silence. The second OPEN uses the same connection, which must survive the
// refusal.
TEST_F(FaultTest, RefuseOpenClosesMatchingServices) {
    auto box = startBox([](BoxConfig& c) {
        c.auth = AuthPolicy::off;
        applyFault(c, "refuse-open=shell:");
    });
    auto client = onlineClient(*box);
    EXPECT_FALSE(client->open(1, "shell:echo hi"));
    EXPECT_TRUE(client->open(2, "sync:"));
}

// A spec for applyFault with the message it should damage. A spec without "=moment" picks the
// connect moment, which is why plain bad-magic expects CNXN.
struct CorruptionCase {
    const char* fault;
    const char* spoiled;  // command of the message that comes out wrong
};
// GoogleTest finds this by argument-dependent lookup and names the parameter by its fault instead
// of dumping the bytes of the struct.
void PrintTo(const CorruptionCase& c, std::ostream* out) { *out << c.fault; }

class CorruptionTest : public BoxTest, public ::testing::WithParamInterface<CorruptionCase> {};

// Drives a connection through every moment a fault can pick and returns the messages the box
// sent, up to the first one whose length is out of range (after it the framing is lost).
std::vector<RawMessage> driveThroughAllMoments(const Box& box) {
    // Ends the script from inside the lambda at whichever step the bad length turns up. It carries
    // nothing, because the message is already in seen.
    struct Unframed {};
    std::vector<RawMessage> seen;
    RawClient client(box.port());
    auto next = [&] {
        auto m = client.read();
        if (!m) throw std::runtime_error("the box went quiet");
        // Recorded before the length is judged, so an oversized message is always the last in the
        // list. The caller relies on that.
        seen.push_back(*m);
        if (m->length > adb::kMaxReceivedPayload) throw Unframed{};
        return *m;
    };
    try {
        // Version 0x01000000 makes the box send real byte sums. At 0x01000001 it sends zero, and
        // the checksum comparison in the test would fail on undamaged messages with a payload.
        client.send(adb::A_CNXN, 0x01000000, 0x10000, adb::adbCString("host::"));
        auto token = next();
        client.send(adb::A_AUTH, adb::kAuthSignature, 0, TestKey::first().sign(token.data));
        next();  // CNXN: the key is trusted
        // The sleep leaves time for the WRTE below to be acknowledged before the output comes and
        // the command ends.
        client.send(adb::A_OPEN, 1, 0, adb::adbCString("shell:sleep 0.2; echo out"));
        auto okay = next();
        client.send(adb::A_WRTE, 1, okay.arg0, "in");
        next();  // the acknowledgement
        next();  // the output
    } catch (const Unframed&) {
    }
    return seen;
}

// The policy is deny but the key is registered beforehand. The box therefore still sends a token,
// which gives the auth moment something to spoil, and one signature then leads to CNXN.
TEST_P(CorruptionTest, ExactlyTheChosenMessageIsSpoiled) {
    const auto& c = GetParam();
    auto box = startBox([&](BoxConfig& config) {
        config.auth = AuthPolicy::deny;
        applyFault(config, c.fault);
    });
    box->trustKey(TestKey::first().publicKeyText());
    auto messages = driveThroughAllMoments(*box);
    ASSERT_FALSE(messages.empty());
    const bool unframed = messages.back().length > adb::kMaxReceivedPayload;
    if (!unframed) {
        // AUTH, CNXN, OKAY for the OPEN, OKAY for the WRTE, and the WRTE with the output.
        EXPECT_EQ(messages.size(), 5u);
    }
    int spoiled = 0;
    for (const auto& m : messages) {
        // The magic is the command with every bit flipped, so the XOR of both gives all ones: for
        // AUTH, 0x48545541 ^ 0xB7ABAABE = 0xFFFFFFFF.
        const bool badMagic = (m.command ^ m.magic) != 0xFFFFFFFFu;
        // The length is tested first because readWire leaves data empty for an oversized message,
        // so its checksum has nothing to be compared with.
        const bool badSum = m.length <= adb::kMaxReceivedPayload && m.checksum != adb::checksum(m.data);
        if (badMagic || badSum || m.length > adb::kMaxReceivedPayload) {
            ++spoiled;
            EXPECT_EQ(commandName(m.command), c.spoiled) << c.fault;
        }
    }
    EXPECT_EQ(spoiled, 1) << c.fault;
}

INSTANTIATE_TEST_SUITE_P(Moments, CorruptionTest,
                         ::testing::Values(CorruptionCase{"bad-magic=auth", "AUTH"}, CorruptionCase{"bad-magic", "CNXN"},
                                           CorruptionCase{"bad-checksum=open", "OKAY"},
                                           CorruptionCase{"bad-checksum=write", "WRTE"},
                                           CorruptionCase{"oversize=ack", "OKAY"}, CorruptionCase{"oversize=auth", "AUTH"}));

TEST_F(FaultTest, PmDropClosesTheConnectionWhileTheInstallGoesOn) {
    auto box = startBox([](BoxConfig& c) {
        c.auth = AuthPolicy::off;
        applyFault(c, "pm-drop");
    });
    auto client = onlineClient(*box);
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // pm is started.
    std::ofstream(*box->hostPath("/data/local/tmp/app.apk")) << "not really a zip";
    auto remote = client->open(1, "shell:pm install -r /data/local/tmp/app.apk");
    ASSERT_TRUE(remote);
    EXPECT_TRUE(client->closedWithin(3s));
    EXPECT_TRUE(box->waitForEvent("install", 2s));
    EXPECT_TRUE(box->waitForEvent("disconnect", 2s));
}

TEST_F(FaultTest, RebootDropsEveryConnectionAndRefusesNewOnesForAWhile) {
    auto box = startBox([](BoxConfig& c) {
        c.auth = AuthPolicy::off;
        applyFault(c, "reboot-offline=1");
    });
    auto bystander = onlineClient(*box);
    auto client = onlineClient(*box);
    // OKAY or CLSE will both do as the answer, so the result is dropped. What counts is that both
    // connections end, the uninvolved one too.
    client->open(1, "shell:reboot");
    EXPECT_TRUE(client->closedWithin(2s));
    EXPECT_TRUE(bystander->closedWithin(2s));
    // The constructor connects, and a refused connect throws std::system_error. This has to run
    // within the one second offline, which works because closedWithin returns as soon as the
    // connection ends.
    EXPECT_THROW(RawClient refused(box->port()), std::system_error) << "the box accepted while rebooting";
    ASSERT_TRUE(box->waitForEvent("boot", 5s)) << "the box did not come back within 5 s";
    auto again = onlineClient(*box);
    EXPECT_EQ(again->shell("echo back"), "back\n");
    auto offline = box->waitForEvent("offline", 0s);
    ASSERT_TRUE(offline);
    EXPECT_EQ((*offline)["seconds"], 1.0);
}

// A predicate for each case, since the settings differ in type and some sit outside config.faults.
struct FaultSpecCase {
    std::string spec;
    std::function<bool(const BoxConfig&)> applied;
};

TEST(FaultSpecs, EachNameSetsItsSetting) {
    const std::vector<FaultSpecCase> cases = {
        {"no-handshake", [](const BoxConfig& c) { return c.faults.noHandshake; }},
        {"close-after=4096", [](const BoxConfig& c) { return c.faults.closeAfterBytes == 4096u; }},
        {"stall-okay", [](const BoxConfig& c) { return c.faults.stallOkay == ""; }},
        {"stall-okay=sync:", [](const BoxConfig& c) { return c.faults.stallOkay == "sync:"; }},
        {"bad-magic=ack", [](const BoxConfig& c) { return c.faults.badMagic == FaultMoment::writeAck; }},
        {"bad-checksum", [](const BoxConfig& c) { return c.faults.badChecksum == FaultMoment::connect; }},
        {"oversize=write", [](const BoxConfig& c) { return c.faults.oversizedLength == FaultMoment::firstWrite; }},
        {"refuse-open=sync:", [](const BoxConfig& c) { return c.faults.refuseOpen == "sync:"; }},
        {"disk-full", [](const BoxConfig& c) { return c.faults.diskFullAfterBytes == 0u; }},
        {"pm-drop", [](const BoxConfig& c) { return c.packageManager.dropConnection; }},
        {"pm-fail=INSTALL_FAILED_VERSION_DOWNGRADE",
         [](const BoxConfig& c) { return c.packageManager.failure == "INSTALL_FAILED_VERSION_DOWNGRADE"; }},
        {"pm-time=2.5", [](const BoxConfig& c) { return c.packageManager.installSeconds == 2.5; }},
        {"reboot-offline=3", [](const BoxConfig& c) { return c.rebootOfflineSeconds == 3.0; }},
        {"input-delay=0.25", [](const BoxConfig& c) { return c.inputDelaySeconds == 0.25; }},
        {"small-payload", [](const BoxConfig& c) { return c.maxPayload == 4096u; }},
    };
    for (const auto& c : cases) {
        // A fresh config for each spec, so that a setting left by an earlier case cannot satisfy a
        // later one.
        BoxConfig config;
        applyFault(config, c.spec);
        EXPECT_TRUE(c.applied(config)) << c.spec;
    }
    // In turn: value missing, value not a number, unknown moment, negative time, unknown name, and
    // failure code missing.
    for (const char* bad : {"close-after", "close-after=x", "bad-magic=later", "pm-time=-1", "explode", "pm-fail"}) {
        BoxConfig config;
        EXPECT_THROW(applyFault(config, bad), std::invalid_argument) << bad;
    }
}

TEST(BoxSpecs, SettingsComeFromTheSpecAndTheRestFromTheDefaults) {
    BoxConfig defaults;
    defaults.model = "Default";
    defaults.strictChecksum = true;
    // Only the first "=" parts key from value, so "fault=pm-fail=X" hands "pm-fail=X" to the fault
    // setting. A key may come twice: both faults take effect.
    auto config = parseBoxSpec("listen=127.0.0.2:5556,model=客厅电视,auth=prompt,prompt-delay=0.5,fault=pm-fail=X,"
                               "fault=small-payload,prop=ro.build.version.sdk=30",
                               defaults);
    EXPECT_EQ(config.address, "127.0.0.2");
    EXPECT_EQ(config.port, 5556);
    EXPECT_EQ(config.model, "客厅电视");
    EXPECT_EQ(config.auth, AuthPolicy::prompt);
    EXPECT_EQ(config.promptDelaySeconds, 0.5);
    EXPECT_EQ(config.packageManager.failure, "X");
    EXPECT_EQ(config.maxPayload, 4096u);
    EXPECT_EQ(config.extraProperties["ro.build.version.sdk"], "30");
    EXPECT_TRUE(config.strictChecksum);

    auto listen = parseListenAddress("[::1]:5555");
    EXPECT_EQ(listen.first, "::1");
    EXPECT_EQ(listen.second, 5555);
    // In turn: unknown policy, port missing, port above 65,535, payload limit too small, and
    // unknown key.
    for (const char* bad : {"auth=maybe", "listen=127.0.0.1", "listen=127.0.0.1:99999", "max-payload=10", "colour=red"}) {
        EXPECT_THROW(parseBoxSpec(bad, defaults), std::invalid_argument) << bad;
    }

    auto boxes = parseBoxesJson(nlohmann::json::parse(R"({"boxes": [
        {"listen": "127.0.0.3:5555", "model": "卧室", "faults": ["pm-drop", "close-after=10"], "strict-checksum": false},
        {"listen": "127.0.0.4:5555", "max-payload": 4096, "props": {"ro.serialno": "abc"}}]})"),
                                defaults);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].model, "卧室");
    EXPECT_TRUE(boxes[0].packageManager.dropConnection);
    EXPECT_EQ(boxes[0].faults.closeAfterBytes, 10u);
    EXPECT_FALSE(boxes[0].strictChecksum);
    // The second entry names no model and gets the one from defaults, not that of the entry before
    // it.
    EXPECT_EQ(boxes[1].model, "Default");
    EXPECT_EQ(boxes[1].maxPayload, 4096u);
    EXPECT_EQ(boxes[1].extraProperties["ro.serialno"], "abc");
}

}  // namespace
}  // namespace kestro::tvbox::testing
