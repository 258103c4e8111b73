// Hostile boxes that flood: whatever a box sends, the client's memory and the network thread's
// time stay bounded. Each case prints its figure and asserts its bound.

#include "hostile_fixture.h"

#include <ctime>

namespace kestro::adb::hostile {
namespace {

// ---- floods --------------------------------------------------------------------------------------

// CPU time of the network thread so far, read on that thread.
asio::awaitable<double> networkThreadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    co_return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Memory a flood made the process grow by, from the resident size before it to the peak.
class MemoryWatch {
public:
    MemoryWatch() : before_(testing::residentBytes()) { testing::resetPeakResident(); }
    size_t growth() const { return testing::peakResidentBytes() - before_; }
    void check(HostileBoxTest& test, const char* flood) const {
        const size_t grew = growth();
        std::printf("%s: peak resident growth %.1f MiB\n", flood, testing::mebibytes(grew));
        test.RecordProperty("peak_growth_mib", static_cast<int>(testing::mebibytes(grew)));
        if (testing::kFiguresMeaningful) {
            EXPECT_LE(grew, kFloodMemoryBound) << flood;
        }
    }
    static constexpr size_t kFloodMemoryBound = 32u << 20;

private:
    size_t before_;
};

// A box that answers CNXN with AUTH tokens and never stops: each would cost an RSA signature. The
// handshake gives up after a few, long before its deadline.
TEST_F(HostileBoxTest, AnEndlessStreamOfTokensEndsTheHandshakeAfterAFew) {
    MemoryWatch memory;
    auto connecting = beginConnect(60);
    const Bytes token = ADBMessage{A_AUTH, kAuthToken, 0, Bytes(20, 0x42)}.encoded();
    PeerSender flood(peer, [&](ScriptedPeer& p) {
        p.send(token);
        return true;
    });
    std::atomic<int> signatures = 0;
    PeerSender reader(peer, [&](ScriptedPeer& p) {
        auto m = p.readMessage(2s);
        if (m && m->command == A_AUTH) ++signatures;
        return m.has_value();
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcomeText(connecting, 30s), "连接失败：设备反复要求认证");
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took.count(), 5) << "not at the 60 s handshake deadline";
    flood.stop();
    reader.stop();
    EXPECT_LE(signatures, kMaxAuthTokens);
    std::printf("endless AUTH tokens: handshake ended after %.2f s and %d answers\n", took.count(), signatures.load());
    memory.check(*this, "endless AUTH tokens");
}

// During a push nothing reads the sync stream until the end. A box that floods that stream with
// the largest WRTEs there are fails the push instead of filling the client's memory.
TEST_F(HostileBoxTest, AWrteFloodOnAPushFailsThePush) {
    connect();
    auto file = std::filesystem::temp_directory_path() / ("kestro-flooded-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << std::string(3 << 20, 'p');
    MemoryWatch memory;
    auto pushing = startOn(runtime, adb::push(connection, file.string(), "/data/local/tmp/x"));
    auto open = peer.readMessage();
    ASSERT_TRUE(open && open->command == A_OPEN);
    const uint32_t local = open->arg0;
    peer.send(ADBMessage{A_OKAY, 9, local, {}});
    ASSERT_TRUE(peer.readMessage()) << "the first piece of the push";
    const Bytes huge = ADBMessage{A_WRTE, 9, local, Bytes(kMaxReceivedPayload, 'f')}.encoded();
    int sent = 0;
    PeerSender flood(peer, [&](ScriptedPeer& p) {
        p.send(huge);
        return ++sent < 40;
    });
    PeerSender reader(peer, [](ScriptedPeer& p) { return p.readMessage(2s).has_value(); });
    EXPECT_EQ(outcomeText(pushing, 30s), "操作失败：设备发来的数据过多");
    flood.stop();
    std::filesystem::remove(file);
    std::printf("1 MiB WRTEs on a push's stream: the push failed after %d of them\n", sent);
    memory.check(*this, "WRTE flood on a push");
}

// A message that never ends: its header announces the largest payload there is, all but its last
// byte arrive at once, and the last never does. What is held is what arrived, and once the message
// has taken longer than a message may, the connection ends.
TEST_F(HostileBoxTest, AMessageThatNeverEndsHoldsOnlyWhatArrived) {
    platform::Durations shortened;
    shortened.openStream = 1;
    shortened.messageRest = 1;
    platform::setDurationsForTesting(shortened);
    connect();
    MemoryWatch memory;
    Bytes almost = ADBMessage{A_WRTE, 0x99, 1, Bytes(kMaxReceivedPayload, 'n')}.encoded();
    almost.pop_back();
    peer.send(almost);
    EXPECT_TRUE(peer.clientClosed(10s)) << "the client gives up on the message";
    EXPECT_FALSE(connection->isConnected());
    memory.check(*this, "a message that never ends");
}

// The largest banner there is, nearly all of it model: the model is cut when the banner is read.
TEST_F(HostileBoxTest, AMegabyteModelIsCutWhenTheBannerIsRead) {
    MemoryWatch memory;
    std::string banner = "device::ro.product.name=x;ro.product.model=" + std::string(kMaxReceivedPayload - 60, 'm') + ";features=";
    connect(textBytes(banner));
    EXPECT_EQ(connection->deviceModel(), std::string(128, 'm'));
    memory.check(*this, "1 MiB model");
}

// Output collected in 4 KiB pieces is decoded once, as it comes: 16 MiB cost the network thread
// well under a second, for a plain command and for an install's verdict search alike.
TEST_F(HostileBoxTest, CollectingSixteenMebibytesOfOutputCostsLittleTime) {
    connect();
    struct Case {
        const char* name;
        std::function<asio::awaitable<std::string>(std::shared_ptr<ADBConnection>)> run;
    } cases[] = {
        {"plain shell", [](std::shared_ptr<ADBConnection> c) { return shellOn(c, "cat big", 600); }},
        {"install log", [](std::shared_ptr<ADBConnection> c) {
             return adb::shell(c, "cat log", 600, installation::isFinished,
                               CollectedData(64 * 1024, CollectedData::WhenFull::dropOldest));
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryWatch memory;
        const double cpuBefore = runtime.runSync(networkThreadSeconds());
        auto running = startOn(runtime, c.run(connection));
        auto open = peer.readMessage();
        ASSERT_TRUE(open && open->command == A_OPEN);
        peer.send(ADBMessage{A_OKAY, 0x44, open->arg0, {}});
        Bytes burst;
        for (int i = 0; i < 64; ++i) {
            auto one = ADBMessage{A_WRTE, 0x44, open->arg0, Bytes(4096, 'o')}.encoded();
            burst.insert(burst.end(), one.begin(), one.end());
        }
        PeerSender reader(peer, [](ScriptedPeer& p) { return p.read(24, 2s).has_value(); });
        for (size_t sent = 0; sent < CollectedData::kDefaultCapacity; sent += 64 * 4096) peer.send(burst);
        peer.send(ADBMessage{A_CLSE, 0x44, open->arg0, {}});
        std::string output = awaitFuture(running, 60s);
        const double cpu = runtime.runSync(networkThreadSeconds()) - cpuBefore;
        std::printf("%s: 16 MiB in 4 KiB pieces cost the network thread %.3f s of CPU\n", c.name, cpu);
        RecordProperty(std::string(c.name) == "plain shell" ? "plain_cpu_ms" : "install_cpu_ms", static_cast<int>(cpu * 1000));
        if (testing::kFiguresMeaningful) {
            EXPECT_LE(cpu, 1.0);
        }
        if (std::string(c.name) == "plain shell") {
            EXPECT_EQ(output.size(), CollectedData::kDefaultCapacity);
        } else {
            EXPECT_LE(output.size(), 64 * 1024u) << "an install keeps the latest output only";
        }
        reader.stop();
        memory.check(*this, c.name);
    }
}

// A box that sends WRTEs to a running shell as fast as the client takes them, never waiting for
// an OKAY. However long the shell's deadline, the command ends once its output is full; and once
// the stream is closed the rest of the flood costs nothing.
TEST_F(HostileBoxTest, WrteFloodToAShellReaderEndsWhenItsOutputIsFull) {
    connect();
    const double deadline = 600;
    auto shell = startOn(runtime, shellOn(connection, "cat /dev/zero", deadline));
    auto open = peer.readMessage();
    ASSERT_TRUE(open && open->command == A_OPEN);
    const uint32_t local = open->arg0;
    peer.send(ADBMessage{A_OKAY, 0x99, local, {}});

    const Bytes flood = ADBMessage{A_WRTE, 0x99, local, Bytes(1 << 20, 'z')}.encoded();
    std::atomic<uint64_t> sent = 0;
    const size_t before = testing::residentBytes();
    testing::resetPeakResident();
    PeerSender sender(peer, [&](ScriptedPeer& p) {
        p.send(flood);
        sent += flood.size();
        return true;
    });
    // The box reads (and drops) the client's OKAYs, so only the flood itself is at work.
    PeerSender reader(peer, [](ScriptedPeer& p) { return p.read(24, 2s).has_value(); });
    auto started = std::chrono::steady_clock::now();
    std::string output = awaitFuture(shell, 60s);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    const size_t peak = testing::peakResidentBytes();
    const uint64_t sentByThen = sent;

    EXPECT_EQ(output.size(), CollectedData::kDefaultCapacity);
    EXPECT_LT(took.count(), 60);
    EXPECT_EQ(output.find_first_not_of('z'), std::string::npos) << "only the flood's bytes, in order";
    if (testing::kFiguresMeaningful) {
        EXPECT_LE(peak - before, MemoryWatch::kFloodMemoryBound) << "memory follows what was collected, nothing else";
    }

    // The stream is closed now: the flood goes on, is answered and dropped.
    const size_t afterwards = testing::residentBytes();
    EXPECT_TRUE(testing::eventually([&] { return sent > sentByThen + flood.size(); }, 30s,
                                    "the client to go on reading (and answering) the flood"));
    if (testing::kFiguresMeaningful) {
        EXPECT_LT(testing::residentBytes(), afterwards + (32u << 20)) << "what comes for a closed stream is not kept";
    }

    std::printf("WRTE flood on a shell with a %.0f s deadline: returned after %.2f s with %.0f MiB collected "
                "(%.0f MiB sent); resident %.0f MiB before, peak %.0f MiB\n",
                deadline, took.count(), testing::mebibytes(output.size()), testing::mebibytes(sentByThen),
                testing::mebibytes(before), testing::mebibytes(peak));
    RecordProperty("collected_mib", static_cast<int>(testing::mebibytes(output.size())));
    RecordProperty("peak_growth_mib", static_cast<int>(testing::mebibytes(peak - before)));
    testing::disconnectOn(runtime, connection);
}

// A box that floods the connection with empty WRTEs for streams that do not exist and never
// reads: each costs the client an OKAY it cannot send. Reading pauses while those pile up, so
// TCP holds the box back and the client's memory stays flat.
TEST_F(HostileBoxTest, EmptyWrteFloodFromABoxThatNeverReadsIsHeldBackByTcp) {
    connect();
    Bytes burst;
    for (int i = 0; i < 4096; ++i) {
        auto one = ADBMessage{A_WRTE, 0x99, 0x5000 + static_cast<uint32_t>(i % 7), {}}.encoded();
        burst.insert(burst.end(), one.begin(), one.end());
    }
    std::atomic<uint64_t> sent = 0;
    const size_t before = testing::residentBytes();
    testing::resetPeakResident();
    PeerSender sender(peer, [&](ScriptedPeer& p) {
        p.send(burst);
        sent += burst.size();
        return true;
    });
    // Held back: what the box has sent stops growing (for a whole second).
    auto deadline = std::chrono::steady_clock::now() + 30s;
    uint64_t seen = 0;
    do {
        seen = sent;
        std::this_thread::sleep_for(1s);
    } while (sent != seen && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(sent, seen) << "waited 30 s for the box to be held back";
    const size_t peak = testing::peakResidentBytes();
    if (testing::kFiguresMeaningful) {
        EXPECT_LE(peak - before, MemoryWatch::kFloodMemoryBound);
    }
    EXPECT_TRUE(connection->isConnected());
    std::printf("empty-WRTE flood from a box that never reads: %.1f MiB (%.0f WRTEs) taken before the box was held "
                "back; resident %.0f MiB before, peak %.0f MiB\n",
                testing::mebibytes(sent), static_cast<double>(sent) / 24, testing::mebibytes(before),
                testing::mebibytes(peak));
    RecordProperty("peak_growth_mib", static_cast<int>(testing::mebibytes(peak - before)));
    // Closing the connection ends the box's blocked send too.
    testing::disconnectOn(runtime, connection);
    sender.stop();
    EXPECT_EQ(notifications, 1);
}

}  // namespace
}  // namespace kestro::adb::hostile
