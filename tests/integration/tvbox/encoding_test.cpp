// The box's own messages byte for byte. The expected bytes are written out here, so that a fault
// in the message code that the box shares with the client (its checksum, say) cannot hide behind
// the same fault in the test.

#include "tvbox/box.h"

#include "box_fixture.h"

namespace kestro::tvbox::testing {
namespace {

// The banner of a box with the default settings, as it stands in the CNXN payload.
const std::string kBanner =
    std::string("device::ro.product.name=kestro_tv;ro.product.model=Kestro TV;ro.product.device=kestro_box;features=cmd,shell_v2");

Bytes concat(Bytes head, std::string_view tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

class WireBytesTest : public BoxTest {};

TEST_F(WireBytesTest, CnxnOkayAndAChecksummedWrteAreExactBytes) {
    auto box = startBox([](BoxConfig& c) { c.auth = AuthPolicy::off; });
    RawClient client(box->port());
    client.send(adb::A_CNXN, 0x01000000, 0x10000, adb::adbCString("host::"));
    const Bytes cnxn = concat(
        {
            0x43, 0x4E, 0x58, 0x4E,  // "CNXN"
            0x01, 0x00, 0x00, 0x01,  // version 0x01000001
            0x00, 0x00, 0x01, 0x00,  // maximum payload 65,536: the client's, the smaller one
            0x6F, 0x00, 0x00, 0x00,  // 111 bytes of banner
            0xA6, 0x2A, 0x00, 0x00,  // byte sum of the banner: 0x2AA6
            0xBC, 0xB1, 0xA7, 0xB1,  // "CNXN" with every bit flipped
        },
        kBanner);
    EXPECT_EQ(client.readBytes(cnxn.size()), cnxn);

    client.send(adb::A_OPEN, 7, 0, adb::adbCString("shell:echo hi"));
    const Bytes okay = {
        0x4F, 0x4B, 0x41, 0x59,  // "OKAY"
        0x01, 0x00, 0x00, 0x00,  // the box's id for the stream: its first
        0x07, 0x00, 0x00, 0x00,  // the client's id
        0x00, 0x00, 0x00, 0x00,  // no payload
        0x00, 0x00, 0x00, 0x00,  // so a sum of zero
        0xB0, 0xB4, 0xBE, 0xA6,  // "OKAY" with every bit flipped
    };
    EXPECT_EQ(client.readBytes(okay.size()), okay);

    const Bytes write = concat(
        {
            0x57, 0x52, 0x54, 0x45,  // "WRTE"
            0x01, 0x00, 0x00, 0x00,  // from the box's stream 1
            0x07, 0x00, 0x00, 0x00,  // to the client's stream 7
            0x03, 0x00, 0x00, 0x00,  // "hi\n"
            0xDB, 0x00, 0x00, 0x00,  // 0x68 + 0x69 + 0x0A
            0xA8, 0xAD, 0xAB, 0xBA,  // "WRTE" with every bit flipped
        },
        "hi\n");
    EXPECT_EQ(client.readBytes(write.size()), write);
}

TEST_F(WireBytesTest, AClientThatSkipsChecksumsGetsZeroInTheirPlace) {
    auto box = startBox([](BoxConfig& c) { c.auth = AuthPolicy::off; });
    RawClient client(box->port());
    client.send(adb::A_CNXN, 0x01000001, 0x100000, adb::adbCString("host::"));
    const Bytes cnxn = concat(
        {
            0x43, 0x4E, 0x58, 0x4E,  // "CNXN"
            0x01, 0x00, 0x00, 0x01,  // version 0x01000001
            0x00, 0x00, 0x10, 0x00,  // 1 MiB: both sides take that much
            0x6F, 0x00, 0x00, 0x00,  // 111 bytes of banner
            0x00, 0x00, 0x00, 0x00,  // no checksum at this version
            0xBC, 0xB1, 0xA7, 0xB1,
        },
        kBanner);
    EXPECT_EQ(client.readBytes(cnxn.size()), cnxn);
}

TEST_F(WireBytesTest, AuthTokenHeaderIsExactAndItsChecksumIsTheByteSum) {
    auto box = startBox([](BoxConfig& c) { c.auth = AuthPolicy::deny; });
    RawClient client(box->port());
    client.send(adb::A_CNXN, 0x01000000, 0x10000, adb::adbCString("host::"));
    auto message = client.readBytes(24 + 20);
    ASSERT_TRUE(message) << "no AUTH token within 5 s";
    const Bytes& m = *message;
    const Bytes fixedStart = {
        0x41, 0x55, 0x54, 0x48,  // "AUTH"
        0x01, 0x00, 0x00, 0x00,  // a token
        0x00, 0x00, 0x00, 0x00,
        0x14, 0x00, 0x00, 0x00,  // 20 random bytes
    };
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 16), fixedStart);
    // The token is random, so its sum is added up here, byte by byte.
    uint32_t sum = 0;
    for (size_t i = 24; i < m.size(); ++i) sum += m[i];
    const Bytes sumBytes = {static_cast<uint8_t>(sum), static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum >> 16),
                            static_cast<uint8_t>(sum >> 24)};
    EXPECT_EQ(Bytes(m.begin() + 16, m.begin() + 20), sumBytes);
    EXPECT_EQ(Bytes(m.begin() + 20, m.begin() + 24), (Bytes{0xBE, 0xAA, 0xAB, 0xB7}));  // "AUTH" flipped
}

}  // namespace
}  // namespace kestro::tvbox::testing
