/*
 * Runs boxes on loopback, talks raw ADB to them and checks both ends: the bytes that come back,
 * and the events or host files the box leaves behind. StreamTest supplies one box with
 * authentication off and a client already online; tests that need other settings start a box of
 * their own. Sync tests follow one path: open "sync:", send framed requests through writeStream,
 * then collect the answer with readStream. Local stream ids are picked by hand, and answers are
 * matched to them.
 */
#include "tvbox/box.h"

#include "box_fixture.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace kestro::tvbox::testing {
namespace {

// Binary mode keeps the bytes comparable with what was pushed. A file that cannot be opened reads
// as empty, just like a file of zero bytes.
Bytes readHostFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class StreamTest : public BoxTest {
protected:
    void SetUp() override {
        box_ = startBox([](BoxConfig& c) { c.auth = AuthPolicy::off; });
        client_ = onlineClient(*box_);
    }
    std::shared_ptr<Box> box_;
    std::unique_ptr<RawClient> client_;
};

TEST_F(StreamTest, ShellCommandOutputComesBackAndTheBoxClosesTheStream) {
    EXPECT_EQ(client_->shell("echo hello; echo world"), "hello\nworld\n");
    auto shell = box_->waitForEvent("shell", 2s);
    ASSERT_TRUE(shell);
    EXPECT_EQ((*shell)["command"], "echo hello; echo world");
    EXPECT_EQ((*shell)["box"], box_->address());
    auto exit = box_->waitForEvent("shell_exit", 2s);
    ASSERT_TRUE(exit) << "no shell_exit event";
    EXPECT_EQ((*exit)["status"], 0);
}

TEST_F(StreamTest, EveryWriteOfTheClientIsAcknowledged) {
    auto remote = client_->open(5, "shell:sleep 5");
    ASSERT_TRUE(remote);
    // The command never reads its input, so the OKAY has to come from the box taking the write,
    // not from the shell consuming it. Ids are given from the sender's side: arg0 is the box's id
    // and arg1 the client's 5.
    for (int i = 0; i < 3; ++i) {
        client_->send(adb::A_WRTE, 5, *remote, "input nobody reads\n");
        auto ack = client_->read();
        ASSERT_TRUE(ack) << "no OKAY for WRTE " << i;
        EXPECT_EQ(commandName(ack->command), "OKAY");
        EXPECT_EQ(ack->arg0, *remote);
        EXPECT_EQ(ack->arg1, 5u);
    }
}

TEST_F(StreamTest, ClosingAStreamStopsItsCommand) {
    auto remote = client_->open(9, "shell:sleep 30");
    ASSERT_TRUE(remote);
    // Closing before the command has started would prove nothing, so the start is awaited first.
    // The 3 s bound below is far shorter than the sleep of 30, so an exit within it cannot be the
    // command's natural end.
    ASSERT_TRUE(box_->waitForEvent("shell", 2s));
    client_->send(adb::A_CLSE, 9, *remote);
    EXPECT_TRUE(box_->waitForEvent("shell_exit", 3s)) << "sleep 30 still runs after its stream was closed";
    // The connection itself carries on.
    EXPECT_EQ(client_->shell("echo still here", 10), "still here\n");
}

TEST_F(StreamTest, ServicesTheBoxDoesNotOfferAreRefusedWithClse) {
    for (const char* service : {"exec:ls", "framebuffer:", "tcpip:5555", "reboot:", "sync",
                                "", "jdwp:1234"}) {
        // Sent by hand rather than through open(), which reduces a refusal to an empty result;
        // here the ids in the CLSE matter. Arg0 is 0 because no box-side stream ever existed.
        // "sync" lacks its colon and is refused, unlike "sync:".
        client_->send(adb::A_OPEN, 21, 0, adb::adbCString(service));
        auto reply = client_->read();
        ASSERT_TRUE(reply) << service;
        EXPECT_EQ(commandName(reply->command), "CLSE") << service;
        EXPECT_EQ(reply->arg0, 0u) << service;
        EXPECT_EQ(reply->arg1, 21u) << service;
    }
    // Refused services are logged as "open" too: seven names, seven events. This count has to be
    // taken before the shell call below opens another stream.
    EXPECT_EQ(box_->events("open").size(), 7u);
    EXPECT_EQ(client_->shell("echo fine"), "fine\n");
}

struct PushCase {
    size_t fileSize;
    size_t dataPiece;   // DATA request size
    size_t wrtePiece;   // how the client cuts the sync byte stream into WRTEs
};
void PrintTo(const PushCase& c, std::ostream* out) {
    *out << c.fileSize << " bytes, DATA " << c.dataPiece << ", WRTE " << c.wrtePiece;
}

class PushTest : public StreamTest, public ::testing::WithParamInterface<PushCase> {};

TEST_P(PushTest, AFileArrivesIntactHoweverTheRequestsAreCutIntoWrites) {
    const auto& c = GetParam();
    // The seed mixes both sizes, so the content is repeatable yet differs between cases of equal
    // length: 3000 bytes cut by 1 use seed 3001, cut by 5 seed 3005.
    const Bytes content = randomBytes(c.fileSize, static_cast<uint32_t>(c.fileSize + c.wrtePiece));
    // SEND carries "path,mode", so commas inside the name show that the box must split at the last
    // one. The folder "sub dir" is not created beforehand by this test.
    const std::string path = "/data/local/tmp/sub dir/file,with,commas.bin";
    auto remote = client_->open(40, "sync:");
    ASSERT_TRUE(remote);
    ASSERT_TRUE(client_->writeStream(40, *remote, pushRequests(path, content, c.dataPiece), c.wrtePiece));
    // A successful push is answered with 8 bytes: the id OKAY and a zero length.
    auto reply = readStream(*client_, 40, *remote, 8);
    ASSERT_EQ(reply.data.size(), 8u);
    EXPECT_EQ(textOf(std::span(reply.data).first(4)), "OKAY");
    EXPECT_EQ(le32(reply.data, 4), 0u);

    auto host = box_->hostPath(path);
    ASSERT_TRUE(host);
    EXPECT_EQ(readHostFile(*host), content);
    auto push = box_->waitForEvent("push", 2s);
    ASSERT_TRUE(push);
    EXPECT_EQ((*push)["path"], path);
    EXPECT_EQ((*push)["size"], c.fileSize);
    EXPECT_EQ((*push)["sha256"], sha256Hex(content));
    // 33188 is octal 0100644, a regular file with rw-r--r-- permissions.
    EXPECT_EQ((*push)["mode"], 33188);
}

// WRTE sizes of 1, 3, 5 and 7 split the 8-byte request headers across messages, so the box has to
// reassemble them. The DATA sizes give exact and uneven cuts: 3000 by 1000 makes three full
// requests, while 65536 + 9 makes one full request and one of 9 bytes.
INSTANTIATE_TEST_SUITE_P(Cuts, PushTest,
                         ::testing::Values(PushCase{0, 65536, 3}, PushCase{3000, 1000, 1}, PushCase{3000, 65536, 5},
                                           PushCase{150000, 65536, 7}, PushCase{200000, 30000, 4093},
                                           PushCase{300000, 65536, 65536}, PushCase{65536 + 9, 65536, 65535}));

TEST_F(StreamTest, SeveralPushesShareOneSyncStreamAndStatSeesThem) {
    auto remote = client_->open(41, "sync:");
    ASSERT_TRUE(remote);
    // Answers are 16 bytes: id, mode at offset 4, size at 8, then the time. EXPECT is used because
    // ASSERT returns without a value, which a lambda returning data does not allow.
    auto statOf = [&](std::string_view path) {
        EXPECT_TRUE(client_->writeStream(41, *remote, syncRequest("STAT", path), 65536));
        return readStream(*client_, 41, *remote, 16).data;
    };
    // A missing path is a normal answer with zero mode and size, not a FAIL, so the stream stays
    // usable for the requests that follow.
    auto missing = statOf("/data/local/tmp/a.txt");
    ASSERT_EQ(missing.size(), 16u);
    EXPECT_EQ(textOf(std::span(missing).first(4)), "STAT");
    EXPECT_EQ(le32(missing, 4), 0u);
    EXPECT_EQ(le32(missing, 8), 0u);

    auto folder = statOf("/data/local/tmp");
    ASSERT_EQ(folder.size(), 16u);
    EXPECT_TRUE(S_ISDIR(le32(folder, 4)));

    for (const char* name : {"/data/local/tmp/a.txt", "/data/local/tmp/b.txt"}) {
        // Each file holds its own path as content, which is why the size expected for a.txt below
        // is the length of that path, 21.
        ASSERT_TRUE(client_->writeStream(41, *remote, pushRequests(name, bytesOf(name)), 65536));
        auto reply = readStream(*client_, 41, *remote, 8);
        EXPECT_EQ(textOf(reply.data), std::string("OKAY") + std::string(4, '\0'));
    }
    auto file = statOf("/data/local/tmp/a.txt");
    ASSERT_EQ(file.size(), 16u);
    EXPECT_TRUE(S_ISREG(le32(file, 4)));
    EXPECT_EQ(le32(file, 8), std::string("/data/local/tmp/a.txt").size());
    EXPECT_EQ(box_->events("push").size(), 2u);

    ASSERT_TRUE(client_->writeStream(41, *remote, syncRequest("QUIT", ""), 65536));
    EXPECT_TRUE(readStream(*client_, 41, *remote, 1).closed) << "QUIT must end the sync stream";
}

// One way for a push to fail. The message is expected word for word both in the FAIL answer and in
// the push_failed event; an empty diskFullAfter leaves the disk fault off.
struct PushFailureCase {
    const char* name;
    std::string path;
    uint32_t mode;
    size_t size;
    std::optional<uint64_t> diskFullAfter;
    std::string message;
};
// Keeps test names and failure messages readable: the case's own name instead of its bytes.
void PrintTo(const PushFailureCase& c, std::ostream* out) { *out << c.name; }

class PushFailureTest : public BoxTest, public ::testing::WithParamInterface<PushFailureCase> {};

TEST_P(PushFailureTest, AFailedPushIsReportedWithFailAndEndsTheService) {
    const auto& c = GetParam();
    auto box = startBox([&](BoxConfig& config) {
        config.auth = AuthPolicy::off;
        config.faults.diskFullAfterBytes = c.diskFullAfter;
    });
    auto client = onlineClient(*box);
    auto remote = client->open(50, "sync:");
    ASSERT_TRUE(remote);
    // The mode travels as decimal text: octal 0120777, a symbolic link, is sent as 41471.
    Bytes stream = syncRequest("SEND", c.path + "," + std::to_string(c.mode));
    const Bytes content = randomBytes(c.size, 3);
    // 65536 is the largest DATA payload used here: 200000 bytes become three full requests and one
    // of 3392.
    for (size_t at = 0; at < content.size(); at += 65536) {
        auto piece = syncRequest("DATA", std::span(content).subspan(at, std::min<size_t>(65536, content.size() - at)));
        stream.insert(stream.end(), piece.begin(), piece.end());
    }
    auto done = syncDone(0);
    stream.insert(stream.end(), done.begin(), done.end());
    // The result is ignored on purpose: the box may end the stream before the whole request is
    // sent, and then an OKAY fails to come.
    client->writeStream(50, *remote, stream, 65536);

    auto reply = readStream(*client, 50, *remote, 1u << 20);
    EXPECT_TRUE(reply.closed);
    ASSERT_GE(reply.data.size(), 8u);
    EXPECT_EQ(textOf(std::span(reply.data).first(4)), "FAIL");
    // The length must cover exactly the rest of the answer, so nothing may follow the message.
    // "symbolic links are not supported" gives 40 bytes in total and a length of 32.
    EXPECT_EQ(le32(reply.data, 4), reply.data.size() - 8);
    EXPECT_EQ(textOf(std::span(reply.data).subspan(8)), c.message);

    auto failed = box->waitForEvent("push_failed", 2s);
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["message"], c.message);
    EXPECT_TRUE(box->events("push").empty());
    // The IntoAFolder case names a folder that rightly exists, so directories are left out of the
    // check for leftovers.
    if (auto host = box->hostPath(c.path); host && !std::filesystem::is_directory(*host)) {
        EXPECT_FALSE(std::filesystem::exists(*host)) << "a partial file was left";
    }
    // The connection survives a failed push.
    EXPECT_EQ(client->shell("echo ok", 51), "ok\n");
}

// In DiskFull the limit of 100000 is crossed by the second DATA request, as 65536 fits and 131072
// does not, so a partial file has been started by then. The last argument turns the case name into
// the test name, for which googletest accepts no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Reasons, PushFailureTest,
    ::testing::Values(
        PushFailureCase{"OutsideTheDataFolder", "/../../etc/kestro-test", 33188, 10, {},
                        "couldn't create file: Permission denied"},
        PushFailureCase{"SymbolicLink", "/data/local/tmp/link", 0120777, 10, {}, "symbolic links are not supported"},
        PushFailureCase{"IntoAFolder", "/data/local/tmp", 33188, 10, {}, "couldn't create file: Is a directory"},
        PushFailureCase{"DiskFull", "/data/local/tmp/big.apk", 33188, 200000, 100000,
                        "write failed: No space left on device"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamTest, OversizedDataOrUnknownRequestsEndTheSyncService) {
    // Each name doubles as the expected failure message. Local id 60 is reused, which works
    // because the previous stream has been closed by then.
    for (const auto& [name, request] : std::vector<std::pair<std::string, Bytes>>{
             {"data too long", [] {
                  Bytes s = syncRequest("SEND", "/data/local/tmp/x,33188");
                  // One byte more than the 65536 that the push tests send successfully.
                  auto data = syncRequest("DATA", Bytes(65537, 1));
                  s.insert(s.end(), data.begin(), data.end());
                  return s;
              }()},
             {"unknown command", syncRequest("LOLZ", "whatever")},
             {"path too long", syncRequest("STAT", std::string(1025, 'a'))}}) {
        auto remote = client_->open(60, "sync:");
        ASSERT_TRUE(remote);
        client_->writeStream(60, *remote, request, 65536);
        auto reply = readStream(*client_, 60, *remote, 1u << 20);
        EXPECT_TRUE(reply.closed) << name;
        ASSERT_GE(reply.data.size(), 8u) << name;
        // The length is built as one byte and three zeros, which holds while names stay short:
        // "data too long" gives 13, 0, 0, 0.
        EXPECT_EQ(textOf(reply.data), "FAIL" + std::string(1, static_cast<char>(name.size())) + std::string(3, '\0') + name);
    }
}

TEST_F(StreamTest, EventsGoToTheEventFileAsJsonLines) {
    const auto file = box_->dataDir() / "events.jsonl";
    auto logged = startBox([&](BoxConfig& c) {
        c.auth = AuthPolicy::off;
        c.events = file.string();
    });
    auto client = onlineClient(*logged);
    EXPECT_EQ(client->shell("input text 'a%sb' && input keyevent 4"), "");
    // The command's exit is awaited before the file is read, so that the events of its input
    // commands are there to compare.
    ASSERT_TRUE(logged->waitForEvent("shell_exit", 2s));
    std::ifstream in(file);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), logged->events().size());
    for (const auto& line : lines) EXPECT_EQ(line["box"], logged->address());
    // Returns the first event of that name, or a null value, which then fails the comparisons with
    // "a b" and 4. The text expected below has a space because input text writes one as %s.
    auto find = [&](const std::string& name) {
        for (const auto& line : lines)
            if (line["event"] == name) return line;
        return nlohmann::json();
    };
    EXPECT_EQ(find("text")["text"], "a b");
    EXPECT_EQ(find("key")["code"], 4);
    EXPECT_EQ(find("connection")["conn"], find("shell")["conn"]);
}

TEST_F(StreamTest, BoxesOnSeveralLoopbackAddressesKeepTheirOwnModels) {
    auto living = startBox([](BoxConfig& c) {
        c.address = "127.0.0.2";
        c.model = "客厅电视";
        c.auth = AuthPolicy::off;
    });
    EXPECT_EQ(living->address(), "127.0.0.2:" + std::to_string(living->port()));
    RawClient client(living->port(), "127.0.0.2");
    client.send(adb::A_CNXN, 0x01000000, 0x10000, adb::adbCString("host::"));
    auto cnxn = client.read();
    ASSERT_TRUE(cnxn);
    // The semicolons on both sides make sure the whole property value matches, not just part of a
    // longer one.
    EXPECT_NE(textOf(cnxn->data).find(";ro.product.model=客厅电视;"), std::string::npos);
    EXPECT_EQ(client_->shell("getprop ro.product.model"), "Kestro TV\n");
    EXPECT_EQ(client.shell("getprop ro.product.model"), "客厅电视\n");
    EXPECT_TRUE(living->events("shell").size() == 1 && box_->events("shell").size() == 1);
}

TEST(BoxStart, RefusesAnAddressOutsideLoopbackUnlessAllowed) {
    platform::Runtime runtime;
    BoxConfig config;
    config.address = "192.0.2.1";  // never contacted: the box refuses before it binds
    config.port = 0;
    try {
        Box::start(runtime.executor(), config);
        FAIL() << "a box started on a non-loopback address";
    } catch (const std::runtime_error& e) {
        // The text is checked because a failed bind would also arrive as a std::runtime_error; the
        // message tells the refusal apart from a network error.
        EXPECT_NE(std::string(e.what()).find("not a loopback address"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace kestro::tvbox::testing
