/*
 * Plays the client's side of connection setup and checks what the box answers: first tokens,
 * signatures and public keys under different AuthPolicy settings, then the payload size and
 * checksum use that the two CNXN messages settle. Most tests send and read one message at a time,
 * because the order of the exchange is what they check; where only a working connection is needed,
 * onlineClient or RawClient::handshake sets it up. Several results are checked twice, on the wire
 * and in the box's event log or its stored keys. Every reply has to be read off before a silentFor
 * check, or it would count as noise.
 */
#include "tvbox/box.h"

#include "box_fixture.h"

#include <fstream>

namespace kestro::tvbox::testing {
namespace {

// The box announces its own version even to a client that offered the older 0x01000000. What the
// two versions agree on shows in the checksums instead.
constexpr uint32_t kBoxVersion = 0x01000001;

// The payload is compared whole, so a NUL at the end of the banner would fail the test, although
// the client's own "host::" is sent with one.
std::string expectedBanner() {
    return std::string("device::ro.product.name=kestro_tv;ro.product.model=Kestro TV;ro.product.device=kestro_box;"
                       "features=cmd,shell_v2");
}

class HandshakeTest : public BoxTest {};

// The three steps of a first meeting are CNXN answered by a token, a signature answered by another
// token, and the public key answered by CNXN. After that the signature step alone must do, on a
// new connection and on a new box.
TEST_F(HandshakeTest, AcceptTrustsAnUnknownKeyAndRemembersItAcrossConnectionsAndRestarts) {
    const TestKey& key = TestKey::first();
    auto box = startBox([](BoxConfig& c) { c.auth = AuthPolicy::accept; });
    {
        // This connection closes at the end of the block, so what follows depends on the key the
        // box stored and not on the state of this connection.
        RawClient client(box->port());
        client.send(adb::A_CNXN, 0x01000000, 0x10000, adb::adbCString("host::"));
        auto token = client.read();
        ASSERT_TRUE(token) << "no AUTH token within 5 s";
        EXPECT_EQ(token->command, adb::A_AUTH);
        EXPECT_EQ(token->arg0, adb::kAuthToken);
        // 20 bytes is the length of a SHA-1 digest, and sign() passes the token to RSA as one. Any
        // other length would make it throw.
        ASSERT_EQ(token->data.size(), 20u);

        // The key is unknown, so its valid signature still earns a new token.
        client.send(adb::A_AUTH, adb::kAuthSignature, 0, key.sign(token->data));
        auto second = client.read();
        ASSERT_TRUE(second) << "no second token within 5 s";
        EXPECT_EQ(second->arg0, adb::kAuthToken);
        // A repeated token would let a signature recorded earlier be played back.
        EXPECT_NE(second->data, token->data);

        client.send(adb::A_AUTH, adb::kAuthPublicKey, 0, adb::adbCString(key.publicKeyText()));
        auto cnxn = client.read();
        ASSERT_TRUE(cnxn) << "no CNXN within 5 s";
        EXPECT_EQ(commandName(cnxn->command), "CNXN");
        EXPECT_EQ(cnxn->arg0, kBoxVersion);
        EXPECT_EQ(cnxn->arg1, 0x10000u);
        EXPECT_EQ(textOf(cnxn->data), expectedBanner());
    }
    EXPECT_TRUE(box->isTrusted(key.publicKeyText()));
    // The stored line has to match the key text exactly, with its comment and without the NUL that
    // ended it on the wire.
    std::ifstream file(box->trustedKeysFile());
    std::string line;
    std::getline(file, line);
    EXPECT_EQ(line, key.publicKeyText());

    auto accepted = box->waitForEvent("auth", 2s, [](const auto& e) { return e["result"] == "accepted"; });
    ASSERT_TRUE(accepted) << "no auth event with result accepted";
    // The fingerprint a client shows: the first 4 bytes of the SHA-256 of the key text.
    EXPECT_EQ((*accepted)["fingerprint"], sha256Hex(bytesOf(key.publicKeyText())).substr(0, 8));

    // Asks for a token first and returns false if none comes. A box that let everybody in without
    // a token would therefore not pass as one that knows the key.
    auto signatureOnly = [&](const Box& b) {
        RawClient client(b.port());
        client.send(adb::A_CNXN, 0x01000000, 0x10000, adb::adbCString("host::"));
        auto token = client.read();
        if (!token || token->command != adb::A_AUTH) return false;
        client.send(adb::A_AUTH, adb::kAuthSignature, 0, key.sign(token->data));
        auto reply = client.read();
        return reply && reply->command == adb::A_CNXN;
    };
    EXPECT_TRUE(signatureOnly(*box)) << "a trusted key's signature must be enough";

    // A box started again on the same data folder still knows the key, whatever its policy.
    auto dataDir = box->dataDir();
    // Stopped before the next box starts on the folder, so the key can reach that box only through
    // what was left on disk. The path was copied beforehand.
    box->stop();
    auto restarted = startBox([&](BoxConfig& c) {
        c.dataDir = dataDir;
        c.auth = AuthPolicy::deny;
    });
    EXPECT_TRUE(signatureOnly(*restarted));
}

TEST_F(HandshakeTest, DenyAnswersTheKeyWithSilenceAndKeepsTheConnectionOpen) {
    auto box = startBox([](BoxConfig& c) { c.auth = AuthPolicy::deny; });
    RawClient client(box->port());
    client.send(adb::A_CNXN, 0x01000000, 0x10000, adb::adbCString("host::"));
    auto token = client.read();
    ASSERT_TRUE(token);
    client.send(adb::A_AUTH, adb::kAuthSignature, 0, TestKey::first().sign(token->data));
    // The token that answers the unknown signature has to be taken off the wire here, or the
    // silence check below would see it.
    ASSERT_TRUE(client.read());
    client.send(adb::A_AUTH, adb::kAuthPublicKey, 0, adb::adbCString(TestKey::first().publicKeyText()));
    EXPECT_TRUE(client.silentFor(500ms)) << "a denying box must send nothing and keep the connection";
    EXPECT_FALSE(box->isTrusted(TestKey::first().publicKeyText()));
    EXPECT_TRUE(box->waitForEvent("auth", 2s, [](const auto& e) { return e["result"] == "denied"; }));
    // The connection still counts as open on the box's side as well, not just from the client's
    // view.
    EXPECT_EQ(box->connectionCount(), 1u);
}

TEST_F(HandshakeTest, PromptAllowsTheKeyAfterTheDelay) {
    auto box = startBox([](BoxConfig& c) {
        c.auth = AuthPolicy::prompt;
        c.promptDelaySeconds = 1.0;
    });
    RawClient client(box->port());
    client.send(adb::A_CNXN, 0x01000000, 0x10000, adb::adbCString("host::"));
    auto token = client.read();
    ASSERT_TRUE(token);
    client.send(adb::A_AUTH, adb::kAuthSignature, 0, TestKey::first().sign(token->data));
    ASSERT_TRUE(client.read());
    client.send(adb::A_AUTH, adb::kAuthPublicKey, 0, adb::adbCString(TestKey::first().publicKeyText()));
    // 300 ms is well inside the prompt delay of one second. A closed connection would fail here
    // too.
    EXPECT_TRUE(client.silentFor(300ms)) << "the prompt must not answer at once";
    auto cnxn = client.read(5s);
    ASSERT_TRUE(cnxn) << "no CNXN within 5 s of the prompt";
    EXPECT_EQ(cnxn->command, adb::A_CNXN);
    EXPECT_TRUE(box->isTrusted(TestKey::first().publicKeyText()));
    auto prompt = box->waitForEvent("auth", 1s, [](const auto& e) { return e["result"] == "prompt"; });
    auto allowed = box->waitForEvent("auth", 1s, [](const auto& e) { return e["result"] == "allowed"; });
    ASSERT_TRUE(prompt && allowed);
    // The log has to show the prompt before the permission; the two times come from the events
    // themselves, not from when the test looked them up.
    EXPECT_LT((*prompt)["time"].get<double>(), (*allowed)["time"].get<double>());
}

TEST_F(HandshakeTest, OffAnswersCnxnWithCnxnAndIgnoresWhatCameBefore) {
    auto box = startBox([](BoxConfig& c) { c.auth = AuthPolicy::off; });
    RawClient client(box->port());
    // A device pays no attention to anything before the client's CNXN.
    client.send(adb::A_OPEN, 1, 0, adb::adbCString("shell:echo early"));
    client.send(adb::A_AUTH, adb::kAuthPublicKey, 0, adb::adbCString(TestKey::first().publicKeyText()));
    client.send(adb::A_CNXN, 0x01000000, 0x10000, adb::adbCString("host::"));
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(commandName(reply->command), "CNXN");
    EXPECT_EQ(textOf(reply->data), expectedBanner());
    // The OPEN and the key sent first must not be answered late either, once the connection is
    // online. One CNXN is all that three messages earn.
    EXPECT_TRUE(client.silentFor(200ms));
    // No shell event means the early command was dropped, not run with its output held back.
    EXPECT_TRUE(box->events("shell").empty());
    EXPECT_FALSE(box->isTrusted(TestKey::first().publicKeyText()));
}

// Three signatures fail for three different reasons, and the last one succeeds on the same
// connection. Failures neither close the connection nor use up a number of tries, at least not
// within three.
TEST_F(HandshakeTest, EverySignatureThatDoesNotVerifyGetsAFreshToken) {
    auto box = startBox([](BoxConfig& c) { c.auth = AuthPolicy::deny; });
    // With deny as the policy, this stored key is the only way to reach CNXN.
    ASSERT_TRUE(box->trustKey(TestKey::first().publicKeyText()));
    RawClient client(box->port());
    client.send(adb::A_CNXN, 0x01000000, 0x10000, adb::adbCString("host::"));
    auto first = client.read();
    ASSERT_TRUE(first);

    // Signed by a key the box does not trust.
    client.send(adb::A_AUTH, adb::kAuthSignature, 0, TestKey::second().sign(first->data));
    auto second = client.read();
    ASSERT_TRUE(second);
    ASSERT_EQ(second->arg0, adb::kAuthToken);
    EXPECT_NE(second->data, first->data);

    // The trusted key, but over a token that is no longer the current one.
    client.send(adb::A_AUTH, adb::kAuthSignature, 0, TestKey::first().sign(first->data));
    auto third = client.read();
    ASSERT_TRUE(third);
    ASSERT_EQ(third->arg0, adb::kAuthToken);
    EXPECT_NE(third->data, second->data);

    // Bytes that are no signature at all.
    client.send(adb::A_AUTH, adb::kAuthSignature, 0, Bytes(256, 0x5A));
    auto fourth = client.read();
    ASSERT_TRUE(fourth);
    ASSERT_EQ(fourth->arg0, adb::kAuthToken);

    // Signs the newest token, the only one still valid after three replacements.
    client.send(adb::A_AUTH, adb::kAuthSignature, 0, TestKey::first().sign(fourth->data));
    auto cnxn = client.read();
    ASSERT_TRUE(cnxn);
    EXPECT_EQ(commandName(cnxn->command), "CNXN");
    // One event for each signature: three that failed and one that passed.
    EXPECT_EQ(box->events("auth").size(), 4u);
}

TEST_F(HandshakeTest, APublicKeyThatDoesNotDecodeIsIgnored) {
    auto box = startBox([](BoxConfig& c) { c.auth = AuthPolicy::accept; });
    const std::string valid = TestKey::first().publicKeyText();
    // The texts fail at different depths. The first has characters outside base64. The second is
    // cut to 600 characters, which decode to 450 bytes where a whole key has 524. The third is
    // well-formed but holds just three bytes.
    for (const std::string& text : {std::string("not base64! user@host"), valid.substr(0, 600) + " user@host",
                                    std::string("QUJD user@host")}) {
        RawClient client(box->port());
        client.send(adb::A_CNXN, 0x01000000, 0x10000, adb::adbCString("host::"));
        // Takes the token off the wire. The key then goes out without a signature before it, which
        // the box also allows.
        ASSERT_TRUE(client.read());
        client.send(adb::A_AUTH, adb::kAuthPublicKey, 0, adb::adbCString(text));
        EXPECT_TRUE(client.silentFor(200ms)) << text;
    }
    // Three texts on three connections give one event each, so a bad key is logged even though the
    // client hears nothing. The accept policy does not help it.
    EXPECT_EQ(box->events("auth").size(), 3u);
    for (const auto& event : box->events("auth")) EXPECT_EQ(event["result"], "bad_key");
}

// Sizes in bytes. negotiated is the smaller of the other two: a box with 1 MiB and a client with
// 0x10000 settle on 65,536.
struct PayloadCase {
    uint32_t boxMax;
    uint32_t clientMax;
    uint32_t negotiated;
};
void PrintTo(const PayloadCase& c, std::ostream* out) { *out << "box " << c.boxMax << ", client " << c.clientMax; }

class MaxPayloadTest : public BoxTest, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(MaxPayloadTest, TheBoxAnnouncesTheSmallerOfBothMaximums) {
    const auto& c = GetParam();
    auto box = startBox([&](BoxConfig& config) { config.maxPayload = c.boxMax; });
    RawClient client(box->port());
    // The policy is left at its default here; handshake() answers tokens if they come and returns
    // the CNXN either way.
    auto cnxn = client.handshake(TestKey::first(), 0x01000000, c.clientMax);
    ASSERT_TRUE(cnxn);
    EXPECT_EQ(cnxn->arg1, c.negotiated);

    // Output longer than the negotiated size comes in pieces, each waiting for the OKAY of the
    // piece before.
    const Bytes content = randomBytes(c.negotiated * 2 + 100, 7);
    {
        // The block closes the file, so that all of it is written before cat opens it.
        std::ofstream out(*box->hostPath("/data/local/tmp/long.bin"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    auto remote = client.open(7, "shell:cat /data/local/tmp/long.bin");
    ASSERT_TRUE(remote);
    std::string output;
    int pieces = 0;
    for (;;) {
        auto m = client.read();
        ASSERT_TRUE(m) << "shell output stopped";
        // The box closes the stream once the output is through, which is the only good end of this
        // loop. A missing message fails the assertion above.
        if (m->command == adb::A_CLSE) break;
        ASSERT_EQ(m->command, adb::A_WRTE);
        EXPECT_LE(m->data.size(), c.negotiated);
        // Only the first piece is held for 150 ms, which is enough to show that the box waits. The
        // others are acknowledged at once to keep the test short.
        if (pieces++ == 0) {
            EXPECT_TRUE(client.silentFor(150ms)) << "a second WRTE came before the OKAY";
        }
        output += textOf(m->data);
        client.send(adb::A_OKAY, 7, *remote);
    }
    EXPECT_EQ(output, textOf(content));
    // The file is two full pieces and 100 bytes long: with 4096 that is 8,292 bytes, or 4,096 +
    // 4,096 + 100. Smaller pieces would be allowed, so this is a lower bound.
    EXPECT_GE(pieces, 3);
}

// The smaller side is the client, then the box, then the box again with a client that offers 4
// MiB.
INSTANTIATE_TEST_SUITE_P(Sizes, MaxPayloadTest,
                         ::testing::Values(PayloadCase{1u << 20, 0x10000, 0x10000}, PayloadCase{4096, 1u << 20, 4096},
                                           PayloadCase{1u << 20, 4u << 20, 1u << 20}));

TEST_F(HandshakeTest, AMessageOverTheNegotiatedSizeClosesTheConnection) {
    auto box = startBox([](BoxConfig& c) {
        c.auth = AuthPolicy::off;
        c.maxPayload = 4096;
    });
    // The client offers 1 MiB but the box caps the connection at 4096, so the limit tested below
    // is the negotiated one and not the client's.
    auto client = onlineClient(*box, 1u << 20);
    auto remote = client->open(3, "shell:sleep 5");
    ASSERT_TRUE(remote);
    // Exactly at the limit, so it must still be acknowledged. One byte more, further down, must
    // not. The sleeping command prints nothing that could come before the OKAY.
    client->send(adb::A_WRTE, 3, *remote, Bytes(4096, 'x'));
    auto ack = client->read();
    ASSERT_TRUE(ack);
    EXPECT_EQ(commandName(ack->command), "OKAY");
    client->send(adb::A_WRTE, 3, *remote, Bytes(4097, 'x'));
    EXPECT_TRUE(client->closedWithin(2s));
    EXPECT_TRUE(box->waitForEvent("protocol_error", 2s));
}

TEST_F(HandshakeTest, ABadMagicClosesTheConnection) {
    auto box = startBox([](BoxConfig& c) { c.auth = AuthPolicy::off; });
    auto client = onlineClient(*box);
    // Only the command is filled in, so the magic is 0 where OPEN needs 0xB1BAAFB0. It goes
    // through sendRaw because send() always computes a matching magic.
    Bytes header(24, 0);
    header[0] = 'O', header[1] = 'P', header[2] = 'E', header[3] = 'N';
    client->sendRaw(header);
    EXPECT_TRUE(client->closedWithin(2s));
}

// sent applies to the OPEN alone. staysOpen is how the box takes that message, while
// boxSendsChecksums concerns the sums in the box's own messages, so the two can differ.
struct ChecksumCase {
    const char* name;
    uint32_t clientVersion;
    bool strict;
    RawClient::Checksum sent;
    bool staysOpen;
    bool boxSendsChecksums;
};
void PrintTo(const ChecksumCase& c, std::ostream* out) { *out << c.name; }

class ChecksumTest : public BoxTest, public ::testing::WithParamInterface<ChecksumCase> {};

TEST_P(ChecksumTest, ChecksumsAreCheckedAndSentAsTheVersionsAgree) {
    const auto& c = GetParam();
    auto box = startBox([&](BoxConfig& config) {
        config.auth = AuthPolicy::off;
        config.strictChecksum = c.strict;
    });
    RawClient client(box->port());
    client.send(adb::A_CNXN, c.clientVersion, 0x10000, adb::adbCString("host::"));
    auto cnxn = client.read();
    ASSERT_TRUE(cnxn);
    // The agreement already holds for the CNXN itself: the box has read the client's version by
    // the time it answers.
    EXPECT_EQ(cnxn->checksum, c.boxSendsChecksums ? adb::checksum(cnxn->data) : 0u);

    client.send(adb::A_OPEN, 1, 0, adb::adbCString("shell:echo sum"), c.sent);
    // A refused OPEN ends the connection, so there are no replies left to check.
    if (!c.staysOpen) {
        EXPECT_TRUE(client.closedWithin(2s));
        return;
    }
    auto okay = client.read();
    ASSERT_TRUE(okay);
    EXPECT_EQ(commandName(okay->command), "OKAY");
    auto write = client.read();
    ASSERT_TRUE(write);
    EXPECT_EQ(textOf(write->data), "sum\n");
    EXPECT_EQ(write->checksum, c.boxSendsChecksums ? adb::checksum(write->data) : 0u);
}

// A zero sum passes only when the client announced 0x01000001. Even then a sum that is neither
// zero nor right closes the connection. With strictChecksum off the box takes a wrong sum from an
// old client and still sends correct ones itself.
INSTANTIATE_TEST_SUITE_P(
    Versions, ChecksumTest,
    ::testing::Values(ChecksumCase{"OldClientCorrect", 0x01000000, true, RawClient::Checksum::correct, true, true},
                      ChecksumCase{"OldClientWrong", 0x01000000, true, RawClient::Checksum::wrong, false, true},
                      ChecksumCase{"OldClientZero", 0x01000000, true, RawClient::Checksum::zero, false, true},
                      ChecksumCase{"NewClientZero", 0x01000001, true, RawClient::Checksum::zero, true, false},
                      ChecksumCase{"NewClientWrong", 0x01000001, true, RawClient::Checksum::wrong, false, false},
                      ChecksumCase{"LenientBoxWrong", 0x01000000, false, RawClient::Checksum::wrong, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestro::tvbox::testing
