/*
 * Drives the ADB client's shell, checked command, text, key and push services and checks both
 * their results and the messages they send. Tests of outcomes start a virtual box, let the client
 * work against it and then read the box's event log. Tests of framing and order use a scripted
 * peer instead, where the test answers the messages itself and so decides when the client may go
 * on. Work that must overlap with the test's own steps is started on the runtime and collected
 * through a future; the rest goes through run. Files to push live in a scratch folder made for
 * each test.
 */
#include "adb/services/checked_shell.h"
#include "adb/services/push.h"
#include "adb/services/shell.h"
#include "adb/services/sync.h"
#include "adb/services/text_input.h"
#include "adb/stream.h"

#include "../../support/client_fixture.h"
#include "../../support/eventually.h"
#include "../../support/test_files.h"
#include "../../support/scripted_peer.h"
#include "../../support/temp_dir.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

namespace kestro::adb {
namespace {
using namespace std::chrono_literals;
using testing::ClientTest;
using testing::errorFrom;
using testing::startOn;
namespace fs = std::filesystem;

class ServicesTest : public ClientTest {
protected:
    void SetUp() override { scratch = testing::makeTempDir("kestro-services"); }
    // This override hides the base teardown, so it has to call it explicitly. The folder is
    // removed last, once the base class has finished its own teardown.
    void TearDown() override {
        ClientTest::TearDown();
        fs::remove_all(scratch);
    }
    // The content depends only on size and seed, so a test can be repeated with the same bytes.
    // Blocks of 65536 bytes are generated whole and the last one is cut: size 65537 writes one
    // full block and then one byte. Size 0 skips the loop and leaves an empty file. The stream
    // closes on return, so the caller gets the path of a fully written file.
    fs::path writeFile(const std::string& name, size_t size, uint32_t seed = 1) {
        fs::path path = scratch / name;
        std::ofstream out(path, std::ios::binary);
        std::mt19937 random(seed);
        std::vector<char> block(65536);
        for (size_t left = size; left > 0;) {
            for (auto& b : block) b = static_cast<char>(random());
            size_t n = std::min(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        return path;
    }
    fs::path writeApk(const std::string& name) {
        fs::path path = scratch / name;
        testing::writeFileBytes(path, testing::minimalApk());
        return path;
    }
    fs::path scratch;
};

// Returns the remote path with the fractions reported, in order. The strings are taken by value
// because a coroutine keeps its parameters in its frame, where they outlive the caller's
// temporaries. The callback can hold progress by reference for the same reason: the vector stays
// in the frame while push is awaited. If push throws, the fractions are lost with it.
asio::awaitable<std::pair<std::string, std::vector<double>>> pushWithProgress(std::shared_ptr<ADBConnection> c,
                                                                              std::string local, std::string remote) {
    std::vector<double> progress;
    adb::Progress report = [&progress](double f) { progress.push_back(f); };
    co_await adb::push(c, local, remote, std::move(report));
    co_return std::make_pair(remote, progress);
}

TEST_F(ServicesTest, ShellReturnsOutputAndStopsAtDeadlineOrPredicate) {
    auto box = startBox();
    auto c = connected(*box);
    EXPECT_EQ(run(adb::shell(c, "echo hello; echo 电视", 10)), "hello\n电视\n");
    EXPECT_EQ(run(adb::shell(c, "true", 10)), "");

    // The limit of 5 seconds lies far above the 0.5 second deadline and far below the 30 second
    // sleep, so a slow machine still passes while a shell that waits for the command to end does
    // not.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(adb::shell(c, "echo first; sleep 30; echo never", 0.5)), "first\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the deadline returns what came";

    started = std::chrono::steady_clock::now();
    // Here the deadline is 20 seconds, so a return within 5 can only come from the predicate.
    std::function<bool(const std::string&)> sawFirst = [](const std::string& s) { return s.find("first") != std::string::npos; };
    EXPECT_EQ(run(adb::shell(c, "echo first; sleep 30", 20, sawFirst)), "first\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the predicate stops at once";
    // Two shells were abandoned with their commands still sleeping; giving up a stream must not
    // take the connection with it.
    EXPECT_TRUE(c->isConnected());
}

TEST_F(ServicesTest, ShellReturnsWhatCameWhenTheConnectionDropsOrTheCallerIsCancelled) {
    auto box = startBox();
    auto c = connected(*box);
    // Notes the output so far and never ends the shell.
    auto outputSeen = [](std::shared_ptr<std::atomic<bool>> seen, std::string text) {
        return std::function<bool(const std::string&)>([seen, text](const std::string& output) {
            if (output.find(text) != std::string::npos) *seen = true;
            return false;
        });
    };
    // The flag is atomic because the shell's predicate sets it on the runtime while the test polls
    // it, and shared so that it lives as long as the predicate does.
    auto sawBefore = std::make_shared<std::atomic<bool>>(false);
    auto running = startOn(runtime, adb::shell(c, "echo before; sleep 30", 60, outputSeen(sawBefore, "before")));
    ASSERT_TRUE(testing::eventually([&] { return sawBefore->load(); }, 5s, "the first output to arrive"));
    // Stopping the box before the output was seen could leave nothing to return, and the
    // comparison below would then depend on timing.
    box->stop();
    EXPECT_EQ(testing::awaitFuture(running, 10s), "before\n");

    auto box2 = startBox();
    auto c2 = connected(*box2);
    std::promise<std::string> result;
    auto sawPartial = std::make_shared<std::atomic<bool>>(false);
    // The completion callback turns an exception into the text "error", so a shell that throws on
    // cancellation fails the comparison with "partial\n" below instead of passing unnoticed.
    auto task = platform::spawn(runtime.executor(),
                                adb::shell(c2, "echo partial; sleep 30", 60, outputSeen(sawPartial, "partial")),
                                [&](std::exception_ptr e, std::string out) { result.set_value(e ? "error" : out); });
    ASSERT_TRUE(testing::eventually([&] { return sawPartial->load(); }, 5s, "the first output to arrive"));
    task.cancel();
    auto future = result.get_future();
    // Waiting with a limit first keeps the test from blocking forever in get if the cancelled
    // shell never completes.
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "a cancelled shell returns";
    EXPECT_EQ(future.get(), "partial\n");
    EXPECT_TRUE(c2->isConnected());
}

// A checked command is over when its status line has come, even split over two WRTEs: the client
// closes the stream itself instead of waiting for the device's close, which may never come.
TEST_F(ServicesTest, CheckedCommandEndsOnItsStatusLine) {
    testing::ScriptedPeer peer;
    auto c = connectedTo(peer, 4096);
    auto running = startOn(runtime, runCheckedCommand(c, "input keyevent 3", 30, CommandOutput::failureWhenShown));
    auto open = peer.readMessage();
    ASSERT_TRUE(open);
    ASSERT_EQ(open->command, A_OPEN);
    const std::string service(open->data.begin(), open->data.end());
    // The service string ends in a NUL that counts as part of the payload, so the expected string
    // needs it too. The echo appended to the command prints the exit code on the status line that
    // ends the command.
    EXPECT_EQ(service, std::string("shell:input keyevent 3; echo KESTRO_RC=$?") + '\0');
    // In the peer's replies the first number is its own stream id, here 9, and the second is the
    // client's id, taken from the OPEN.
    peer.send(ADBMessage{A_OKAY, 9, open->arg0, {}});
    // The split falls between the marker and its value. After "KESTRO_RC=" the status is still
    // unknown, so the client has to keep reading; "0\n" completes the line. Each piece is
    // acknowledged before the next one is sent.
    for (std::string piece : {"KESTRO_RC=", "0\n"}) {
        peer.send(ADBMessage{A_WRTE, 9, open->arg0, Bytes(piece.begin(), piece.end())});
        auto okay = peer.readMessage(5s);
        ASSERT_TRUE(okay);
        EXPECT_EQ(okay->command, A_OKAY);
    }
    // Five seconds is well under the command's own limit of 30, so a CLSE that comes in time was
    // caused by the status line and not by the timeout.
    auto close = peer.readMessage(5s);
    ASSERT_TRUE(close) << "the client waited for the device to close the stream";
    EXPECT_EQ(close->command, A_CLSE);
    EXPECT_EQ(close->arg1, 9u);
    // The status line is taken out of the result, and the command printed nothing else.
    EXPECT_EQ(testing::awaitFuture(running, 5s), "");
    EXPECT_TRUE(c->isConnected());
}

TEST_F(ServicesTest, TextArrivesExactlyAsTyped) {
    auto box = startBox();
    auto c = connected(*box);
    // The samples mix percent signs, spaces, quotes and a literal "%s", which must survive both
    // the shell's quoting and the input command's own treatment of the text.
    for (std::string text : {"50% it's", "100%", "a b", "it's", "%s", "a%sb", "%%s", "%", "s%"}) {
        size_t from = box->eventCount();
        run(adb::shell(c, inputTextCommand(text), 10));
        std::string typed;
        for (const auto& e : box->events("text")) typed = e["text"];  // the last one
        auto events = box->events();
        // One text may reach the box as several text events, so the events logged since this round
        // began are joined before comparing.
        std::string all;
        for (size_t i = from; i < events.size(); ++i)
            if (events[i]["event"] == "text") all += events[i]["text"].get<std::string>();
        EXPECT_EQ(all, text);
    }
}

TEST_F(ServicesTest, KeyEventsReachTheBox) {
    auto box = startBox();
    auto c = connected(*box);
    run(adb::sendKeyEvent(c, 3));
    run(adb::sendKeyEvent(c, 164));
    auto keys = box->events("key");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0]["code"], 3);
    EXPECT_EQ(keys[1]["code"], 164);
    // The key event travels as an ordinary shell command, and the first one logged belongs to key
    // 3.
    EXPECT_EQ(box->events("shell")[0]["command"], "input keyevent 3");
}

// Progress is reported once per DATA chunk of up to 65536 bytes, as the share of the file sent so
// far. For 200000 bytes three full chunks reach 196608 and the remaining 3392 bring it to 1.0. An
// empty file has no DATA and so no report.
TEST_F(ServicesTest, PushSizesAndProgress) {
    struct Case {
        size_t size;
        std::vector<double> progress;
    } cases[] = {
        {0, {}},
        {65536, {1.0}},
        {65537, {65536.0 / 65537, 1.0}},
        {200000, {65536.0 / 200000, 131072.0 / 200000, 196608.0 / 200000, 1.0}},
    };
    // The same fractions are expected for both payload limits: with 4096 a DATA chunk is spread
    // over many WRTEs, yet progress still follows the chunks.
    for (uint32_t boxMax : {1048576u, 4096u}) {
        auto box = startBox([boxMax](tvbox::BoxConfig& cfg) { cfg.maxPayload = boxMax; });
        auto c = connected(*box);
        for (const auto& k : cases) {
            SCOPED_TRACE(std::to_string(k.size) + " bytes, box max " + std::to_string(boxMax));
            auto file = writeFile("f" + std::to_string(k.size), k.size, static_cast<uint32_t>(k.size));
            std::string remote = "/data/local/tmp/f" + std::to_string(k.size);
            auto [path, progress] = run(pushWithProgress(c, file.string(), remote));
            EXPECT_EQ(progress, k.progress);
            // The pushes of the four sizes share one box and one log, so the event is picked by
            // its remote path.
            auto push = box->waitForEvent("push", 5s, [&](const auto& e) { return e["path"] == remote; });
            ASSERT_TRUE(push);
            EXPECT_EQ((*push)["size"], k.size);
            EXPECT_EQ((*push)["sha256"], testing::sha256OfFile(file));
        }
    }
}

TEST_F(ServicesTest, LargePushArrivesIntact) {
    auto box = startBox();
    auto c = connected(*box);
    auto file = writeFile("big.bin", 100u << 20, 7);
    // The file is 104,857,600 bytes, hence the longer limit of 300 seconds.
    run(adb::push(c, file.string(), "/data/local/tmp/big.bin"), 300s);
    auto push = box->waitForEvent("push", 10s);
    ASSERT_TRUE(push);
    EXPECT_EQ((*push)["sha256"], testing::sha256OfFile(file));
}

TEST_F(ServicesTest, PushFailures) {
    auto box = startBox([](tvbox::BoxConfig& cfg) { cfg.faults.diskFullAfterBytes = 1000; });
    auto c = connected(*box);
    auto file = writeFile("f", 5000);
    auto failed = startOn(runtime, adb::push(c, file.string(), "/data/local/tmp/f"));
    auto error = errorFrom(failed);
    EXPECT_EQ(error.kind(), ADBError::Kind::streamFailed);
    EXPECT_NE(error.text(), "") << "the box's message is carried";

    // A missing file fails before anything is sent.
    size_t before = box->eventCount();
    auto missing = startOn(runtime, adb::push(c, (scratch / "nope.apk").string(), "/data/local/tmp/x"));
    EXPECT_THROW(testing::awaitFuture(missing), FileReadError);
    // The failed push above used the same box, so its log need not be empty; the count taken just
    // before shows whether the missing file added anything.
    EXPECT_TRUE(box->events("open").empty() || box->eventCount() == before);

    // A box that closes mid-push ends it with a connection error, not a hang.
    auto closing = startBox([](tvbox::BoxConfig& cfg) { cfg.faults.closeAfterBytes = 300000; });
    auto c2 = connected(*closing);
    auto big = writeFile("big", 2u << 20);
    auto broken = startOn(runtime, adb::push(c2, big.string(), "/data/local/tmp/big"));
    EXPECT_THROW(testing::awaitFuture(broken, 20s), ADBError);
}

// Sync responses whose framing only a scripted device can produce.
TEST_F(ServicesTest, SyncResponseFraming) {
    // Each response is FAIL, a length in little-endian order and then the message. With length 0
    // the client supplies its own text. In the last case no message bytes follow, so the client
    // must refuse on the length alone instead of waiting for them.
    struct Case {
        Bytes response;
        std::string error;
    } cases[] = {
        {Bytes{'F', 'A', 'I', 'L', 5, 0, 0, 0, 'n', 'o', 'p', 'e', '!'}, "操作失败：nope!"},
        {Bytes{'F', 'A', 'I', 'L', 0, 0, 0, 0}, "操作失败：推送文件失败"},
        {Bytes{'F', 'A', 'I', 'L', 0x01, 0x00, 0x10, 0x00}, "操作失败：回包过大"},  // 1,048,577
    };
    auto file = writeFile("small", 10);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.error);
        testing::ScriptedPeer peer;
        auto c = connectedTo(peer, 4096);
        auto pushing = startOn(runtime, adb::push(c, file.string(), "/x"));
        auto open = peer.readMessage();
        ASSERT_TRUE(open);
        peer.send(ADBMessage{A_OKAY, 9, open->arg0, {}});
        // SEND, DATA and DONE arrive packed in one WRTE of 4 + 4 + 5 + 8 + 10 + 8 bytes.
        auto wrte = peer.readMessage();
        ASSERT_TRUE(wrte);
        // Eight bytes of SEND header, eight for "/x,33188", eight of DATA header, the file's 10
        // bytes and eight for DONE make 42, which fits well within the payload limit of 4096.
        EXPECT_EQ(wrte->data.size(), 8u + 8 + 8 + 10 + 8);
        // The client's WRTE is acknowledged first, then the sync response goes out as a WRTE of
        // the peer's own.
        peer.send(ADBMessage{A_OKAY, 9, open->arg0, {}});
        peer.send(ADBMessage{A_WRTE, 9, open->arg0, k.response});
        EXPECT_EQ(errorFrom(pushing).errorDescription(), k.error);
    }
}

TEST_F(ServicesTest, PushPacksFullChunksWithOneWriteInFlight) {
    auto file = writeFile("f", 20000, 3);
    testing::ScriptedPeer peer;
    auto c = connectedTo(peer, 4096);
    auto pushing = startOn(runtime, adb::push(c, file.string(), "/data/local/tmp/f"));
    auto open = peer.readMessage();
    ASSERT_TRUE(open);
    peer.send(ADBMessage{A_OKAY, 9, open->arg0, {}});
    // SEND (8 + 23) + DATA (8 + 20000) + DONE (8) = 20047 bytes: four full WRTEs and the rest.
    Bytes stream;
    // Four full payloads carry 16384 of the 20047 bytes, which leaves 3663 for the last one.
    for (size_t expected : {4096u, 4096u, 4096u, 4096u, 3663u}) {
        auto wrte = peer.readMessage();
        ASSERT_TRUE(wrte);
        EXPECT_EQ(wrte->command, A_WRTE);
        EXPECT_EQ(wrte->data.size(), expected);
        stream.insert(stream.end(), wrte->data.begin(), wrte->data.end());
        // The OKAY is held back for 50 ms to show that the client sends nothing more until it
        // comes.
        EXPECT_FALSE(peer.readMessage(50ms)) << "a second WRTE before the OKAY";
        peer.send(ADBMessage{A_OKAY, 9, open->arg0, {}});
    }
    Bytes original(20000);
    std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(original.data()), 20000);
    // The DATA header starts at 31, after the 8 + 23 bytes of SEND, and its length 0x4E20 is
    // 20000. The file's bytes follow from 39 without further headers, although they cross several
    // WRTEs.
    EXPECT_EQ(Bytes(stream.begin() + 31, stream.begin() + 39), (Bytes{'D', 'A', 'T', 'A', 0x20, 0x4E, 0, 0}));
    EXPECT_TRUE(std::equal(original.begin(), original.end(), stream.begin() + 39));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    Bytes done{'D', 'O', 'N', 'E'};
    adb::appendUint32LE(done, static_cast<uint32_t>(info.st_mtime));
    EXPECT_EQ(Bytes(stream.end() - 8, stream.end()), done) << "DONE carries the modification time, nothing after it";
    // This is the sync protocol's own OKAY, sent as stream data. The push completes on this answer
    // to DONE, not on the acknowledgements of its WRTEs.
    peer.send(ADBMessage{A_WRTE, 9, open->arg0, Bytes{'O', 'K', 'A', 'Y', 0, 0, 0, 0}});
    testing::awaitFuture(pushing);
}

// The next WRTE is read from the file while the one before waits for its OKAY. A file that shrinks
// under the push fails it with the file's own error text, and whatever went out before is a
// prefix of the stream, each piece once and in order, with progress only for acknowledged pieces.
TEST_F(ServicesTest, PushReadAheadStopsAtAReadErrorWithItsText) {
    auto file = writeFile("shrinking.bin", 40000, 5);
    Bytes original(40000);
    std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(original.data()), 40000);
    testing::ScriptedPeer peer;
    auto c = connectedTo(peer, 4096);
    auto progress = std::make_shared<std::vector<double>>();
    auto pushing = startOn(runtime, adb::push(c, file.string(), "/data/local/tmp/s", [progress](double f) {
        progress->push_back(f);
    }));
    auto open = peer.readMessage();
    ASSERT_TRUE(open);
    peer.send(ADBMessage{A_OKAY, 9, open->arg0, {}});
    Bytes stream;
    auto first = peer.readMessage();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->command, A_WRTE);
    stream.insert(stream.end(), first->data.begin(), first->data.end());
    // The chunk after this one may already be read; none after that can be.
    fs::resize_file(file, 100);
    peer.send(ADBMessage{A_OKAY, 9, open->arg0, {}});
    // Whether one more WRTE was read before the file shrank depends on timing, so the loop accepts
    // what comes until the client closes the stream.
    for (;;) {
        auto m = peer.readMessage(5s);
        ASSERT_TRUE(m) << "the push neither sent nor closed";
        if (m->command == A_CLSE) break;
        ASSERT_EQ(m->command, A_WRTE);
        EXPECT_EQ(m->data.size(), 4096u);
        stream.insert(stream.end(), m->data.begin(), m->data.end());
        peer.send(ADBMessage{A_OKAY, 9, open->arg0, {}});
    }
    try {
        testing::awaitFuture(pushing);
        ADD_FAILURE() << "the push succeeded";
    } catch (const FileReadError& e) {
        EXPECT_EQ(std::string(e.what()), "读取文件失败：shrinking.bin（" + std::string(std::strerror(EIO)) + "）");
    }
    EXPECT_LE(stream.size(), 2u * 4096) << "read ahead by at most one chunk";
    // SEND "/data/local/tmp/s,33188" (8 + 23), then DATA 65536 of the file's 40000 bytes (8 + 40000).
    std::string send = "SEND";
    Bytes expected(send.begin(), send.end());
    appendUint32LE(expected, 23);
    std::string target = "/data/local/tmp/s,33188";
    expected.insert(expected.end(), target.begin(), target.end());
    // The length 0x9C40 is 40000: the header was built from the size the file had before it
    // shrank.
    expected.insert(expected.end(), {'D', 'A', 'T', 'A', 0x40, 0x9C, 0, 0});
    expected.insert(expected.end(), original.begin(), original.end());
    // Checked as an assertion because std::equal would otherwise run past the end of expected.
    ASSERT_LE(stream.size(), expected.size());
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), expected.begin())) << "each byte once, in order";
    // The only DATA chunk spans 40000 bytes and at most two payloads went out, so it was never
    // finished.
    EXPECT_TRUE(progress->empty()) << "no DATA piece was acknowledged whole";
}

}  // namespace
}  // namespace kestro::adb
