// Pushes as a current device takes them: payloads up to 1 MiB, DONE with the file's modification
// time, answers in request order.

#include "tvbox/box.h"
#include "tvbox/sync_session.h"

#include "box_fixture.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace kestro::tvbox::testing {
namespace {

constexpr uint32_t kMiB = 1024 * 1024;

const Bytes kOkay = bytesOf(std::string("OKAY") + std::string(4, '\0'));

Bytes hostFile(const Box& box, std::string_view devicePath) {
    auto path = box.hostPath(devicePath);
    if (!path) return {};
    std::ifstream in(*path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<int64_t> hostModificationTime(const Box& box, std::string_view devicePath) {
    auto path = box.hostPath(devicePath);
    struct stat info {};
    if (!path || ::stat(path->c_str(), &info) != 0) return std::nullopt;
    return static_cast<int64_t>(info.st_mtime);
}

// "STAT" answer for a regular file of this size, without its mode and time.
bool isStatOfSize(std::span<const uint8_t> answer, uint32_t size) {
    return answer.size() == 16 && textOf(answer.first(4)) == "STAT" && S_ISREG(le32(answer, 4)) &&
           le32(answer, 8) == size;
}

class TransferTest : public BoxTest {};

TEST_F(TransferTest, CnxnAnswersTheSmallerMaximumAndNeverMoreThan1MiB) {
    struct Case {
        uint32_t client;
        uint32_t box;
        uint32_t answered;
    };
    const Case cases[] = {
        {0x10000, kMiB, 0x10000},   // today's clients
        {kMiB, kMiB, kMiB},         // a current client
        {16 * kMiB, kMiB, kMiB},    // a client that could take more
        {kMiB, 4096, 4096},         // an old box
        {0, kMiB, kMiB},            // a client that names no maximum gets the box's
        {16 * kMiB, 8 * kMiB, kMiB},  // a box set up beyond what devices take
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("client " + std::to_string(c.client) + ", box " + std::to_string(c.box));
        auto box = startBox([&](BoxConfig& config) {
            config.auth = AuthPolicy::off;
            config.maxPayload = c.box;
        });
        RawClient client(box->port());
        client.send(adb::A_CNXN, 0x01000000, c.client, adb::adbCString("host::"));
        auto cnxn = client.read();
        ASSERT_TRUE(cnxn);
        EXPECT_EQ(cnxn->arg1, c.answered);
        auto online = box->waitForEvent("online", 2s);
        ASSERT_TRUE(online);
        EXPECT_EQ((*online)["maxdata"], c.answered);
    }
}

TEST_F(TransferTest, WritesOfTheWholeNegotiatedSizeArriveAndLargerOnesEndTheConnection) {
    auto box = startBox([](BoxConfig& c) { c.auth = AuthPolicy::off; });
    auto client = onlineClient(*box, kMiB);
    auto remote = client->open(3, "sync:");
    ASSERT_TRUE(remote);
    const Bytes content = randomBytes(3 * kMiB + 5, 11);
    const std::string path = "/data/local/tmp/large.bin";
    ASSERT_TRUE(client->writeStream(3, *remote, pushRequests(path, content), kMiB));
    EXPECT_EQ(readStream(*client, 3, *remote, 8).data, kOkay);
    EXPECT_EQ(hostFile(*box, path), content);
    auto push = box->waitForEvent("push", 2s);
    ASSERT_TRUE(push);
    EXPECT_EQ((*push)["sha256"], sha256Hex(content));

    client->send(adb::A_WRTE, 3, *remote, Bytes(kMiB + 1, 0));
    EXPECT_TRUE(client->closedWithin(2s)) << "a WRTE beyond the negotiated size must end the connection";
    EXPECT_TRUE(box->waitForEvent("protocol_error", 2s));
}

// The box adds up a large payload's bytes as its pieces arrive; however the pieces fall, a sum that
// is one off must end the connection and a right one must be taken.
TEST_F(TransferTest, ChecksumsOfPayloadsThatArriveInPiecesAreChecked) {
    const Bytes payload = randomBytes(300000, 9);
    for (bool right : {true, false}) {
        SCOPED_TRACE(right ? "right sum" : "sum one off");
        auto box = startBox([](BoxConfig& c) { c.auth = AuthPolicy::off; });
        auto client = onlineClient(*box, kMiB);
        auto remote = client->open(9, "shell:sleep 5");
        ASSERT_TRUE(remote);
        Bytes message;
        const uint32_t sum = adb::checksum(payload) + (right ? 0 : 1);
        for (uint32_t field : {adb::A_WRTE, 9u, *remote, static_cast<uint32_t>(payload.size()), sum, ~adb::A_WRTE}) {
            for (int shift = 0; shift < 32; shift += 8) message.push_back(static_cast<uint8_t>(field >> shift));
        }
        append(message, payload);
        for (size_t at = 0; at < message.size(); at += 4093) {
            client->sendRaw(std::span(message).subspan(at, std::min<size_t>(4093, message.size() - at)));
        }
        if (right) {
            auto okay = client->read();
            ASSERT_TRUE(okay);
            EXPECT_EQ(commandName(okay->command), "OKAY");
        } else {
            EXPECT_TRUE(client->closedWithin(2s));
            EXPECT_TRUE(box->waitForEvent("protocol_error", 2s));
        }
    }
}

TEST_F(TransferTest, DoneGivesTheFileItsModificationTime) {
    auto box = startBox([](BoxConfig& c) { c.auth = AuthPolicy::off; });
    auto client = onlineClient(*box);
    auto remote = client->open(4, "sync:");
    ASSERT_TRUE(remote);
    const std::string path = "/data/local/tmp/dated.txt";
    ASSERT_TRUE(client->writeStream(4, *remote, pushRequests(path, bytesOf("dated"), 65536, 1234567890), 65536));
    EXPECT_EQ(readStream(*client, 4, *remote, 8).data, kOkay);
    auto push = box->waitForEvent("push", 2s);
    ASSERT_TRUE(push);
    EXPECT_EQ((*push)["mtime"], 1234567890);
    EXPECT_EQ(hostModificationTime(*box, path), 1234567890);
}

// Older clients put the file size after DONE (whose time field then read 4). Those four bytes are
// skipped when they are exactly the size; a real time of 4 followed by another request still works.
TEST_F(TransferTest, TheSizeAnOlderClientSentAfterDoneIsSkipped) {
    auto box = startBox([](BoxConfig& c) { c.auth = AuthPolicy::off; });
    auto client = onlineClient(*box);
    auto remote = client->open(5, "sync:");
    ASSERT_TRUE(remote);

    const Bytes content = bytesOf("old client");
    Bytes older = pushRequests("/data/local/tmp/old.txt", content, 65536, 4);
    append(older, Bytes{static_cast<uint8_t>(content.size()), 0, 0, 0});
    append(older, syncRequest("STAT", "/data/local/tmp/old.txt"));
    ASSERT_TRUE(client->writeStream(5, *remote, older, 7));
    auto reply = readStream(*client, 5, *remote, 8 + 16);
    ASSERT_EQ(reply.data.size(), 24u) << textOf(reply.data);
    EXPECT_EQ(Bytes(reply.data.begin(), reply.data.begin() + 8), kOkay);
    EXPECT_TRUE(isStatOfSize(std::span(reply.data).subspan(8), static_cast<uint32_t>(content.size())));

    Bytes dated = pushRequests("/data/local/tmp/epoch.txt", bytesOf("abc"), 65536, 4);
    append(dated, syncRequest("STAT", "/data/local/tmp/epoch.txt"));
    ASSERT_TRUE(client->writeStream(5, *remote, dated, 65536));
    reply = readStream(*client, 5, *remote, 8 + 16);
    ASSERT_EQ(reply.data.size(), 24u) << textOf(reply.data);
    EXPECT_EQ(Bytes(reply.data.begin(), reply.data.begin() + 8), kOkay);
    EXPECT_TRUE(isStatOfSize(std::span(reply.data).subspan(8), 3));
    EXPECT_EQ(hostModificationTime(*box, "/data/local/tmp/epoch.txt"), 4);
    EXPECT_FALSE(reply.closed);
    EXPECT_EQ(box->events("push").size(), 2u);
}

// A client may send its next requests without waiting for the answer to DONE; the answers come
// in the order of the requests all the same.
TEST_F(TransferTest, AnswersKeepTheOrderOfRequestsSentBeforeAnyAnswer) {
    auto box = startBox([](BoxConfig& c) { c.auth = AuthPolicy::off; });
    auto client = onlineClient(*box);
    auto remote = client->open(6, "sync:");
    ASSERT_TRUE(remote);
    const Bytes first = randomBytes(300000, 1);
    const Bytes second = randomBytes(5000, 2);
    Bytes requests = pushRequests("/data/local/tmp/first.bin", first);
    append(requests, syncRequest("STAT", "/data/local/tmp/first.bin"));
    append(requests, pushRequests("/data/local/tmp/second.bin", second));
    append(requests, syncRequest("QUIT", ""));
    ASSERT_TRUE(client->writeStream(6, *remote, requests, 65536));

    auto reply = readStream(*client, 6, *remote, 1u << 20);
    EXPECT_TRUE(reply.closed) << "QUIT ends the session";
    ASSERT_EQ(reply.data.size(), 8u + 16u + 8u) << textOf(reply.data);
    EXPECT_EQ(Bytes(reply.data.begin(), reply.data.begin() + 8), kOkay);
    EXPECT_TRUE(isStatOfSize(std::span(reply.data).subspan(8, 16), 300000));
    EXPECT_EQ(Bytes(reply.data.begin() + 24, reply.data.end()), kOkay);

    auto pushes = box->events("push");
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0]["sha256"], sha256Hex(first));
    EXPECT_EQ(pushes[1]["sha256"], sha256Hex(second));
    EXPECT_EQ(hostFile(*box, "/data/local/tmp/second.bin"), second);
}

// The answer to DONE comes once every byte is in the file and its SHA-256 is in the log, for a
// file that spans several of the pieces in which the box writes and hashes it (and is small enough
// that its hash can never lag so far behind that the answer goes first).
TEST_F(TransferTest, DoneIsAnsweredOnceTheWholeFileIsWrittenAndHashed) {
    auto box = startBox([](BoxConfig& c) { c.auth = AuthPolicy::off; });
    auto client = onlineClient(*box, kMiB);
    auto remote = client->open(7, "sync:");
    ASSERT_TRUE(remote);
    const Bytes content = randomBytes(3 * kMiB + 12345, 3);
    static_assert(3 * kMiB + 12345 < SyncSession::kMaxDigestLagForAnswer);
    const std::string path = "/data/local/tmp/whole.bin";
    ASSERT_TRUE(client->writeStream(7, *remote, pushRequests(path, content, 65536, 1700000000), kMiB));
    EXPECT_EQ(readStream(*client, 7, *remote, 8).data, kOkay);
    // Looked at without waiting: both were done before the answer went out.
    auto pushes = box->events("push");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0]["size"], content.size());
    EXPECT_EQ(pushes[0]["sha256"], sha256Hex(content));
    EXPECT_EQ(hostFile(*box, path), content);
}

TEST_F(TransferTest, NothingAfterAFailedDoneIsServed) {
    auto box = startBox([](BoxConfig& c) {
        c.auth = AuthPolicy::off;
        c.faults.diskFullAfterBytes = 100;
    });
    auto client = onlineClient(*box);
    auto remote = client->open(8, "sync:");
    ASSERT_TRUE(remote);
    Bytes requests = pushRequests("/data/local/tmp/big.bin", randomBytes(200, 3));
    append(requests, syncRequest("STAT", "/data/local/tmp/big.bin"));
    append(requests, pushRequests("/data/local/tmp/small.bin", randomBytes(10, 4)));
    client->writeStream(8, *remote, requests, 65536);

    auto reply = readStream(*client, 8, *remote, 1u << 20);
    EXPECT_TRUE(reply.closed);
    const std::string message = "write failed: No space left on device";
    EXPECT_EQ(textOf(reply.data), "FAIL" + std::string(1, static_cast<char>(message.size())) + std::string(3, '\0') + message);
    EXPECT_TRUE(box->waitForEvent("push_failed", 2s));
    EXPECT_TRUE(box->events("push").empty());
    EXPECT_FALSE(std::filesystem::exists(*box->hostPath("/data/local/tmp/big.bin")));
    EXPECT_FALSE(std::filesystem::exists(*box->hostPath("/data/local/tmp/small.bin")));
}

}  // namespace
}  // namespace kestro::tvbox::testing
