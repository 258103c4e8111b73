/*
 * Feeds encoded messages to a MessageDecoder in pieces of many sizes and checks that the same
 * messages come out wherever the cuts fall. Bytes go in by two routes: feed(), which takes a span
 * and returns the finished messages, and the cycle of buffer(), commit() and next(), where the
 * caller writes straight into the decoder's room. Broken headers and payloads go through
 * errorOf(), which turns the thrown error into text that a table can compare.
 */
#include "adb/message_decoder.h"

#include "adb/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kestro::adb {
namespace {

Bytes concat(const std::vector<ADBMessage>& messages) {
    Bytes stream;
    for (const auto& m : messages) {
        auto e = m.encoded();
        stream.insert(stream.end(), e.begin(), e.end());
    }
    return stream;
}

// Messages returned by feed() are dropped here, so "accepted" says only that nothing was thrown,
// not that a message was completed.
std::string errorOf(MessageDecoder& decoder, std::span<const uint8_t> bytes) {
    try {
        decoder.feed(bytes);
    } catch (const ADBError& e) {
        return e.errorDescription();
    }
    return "accepted";
}

// Header-only messages stand both before and after longer ones. With 24-byte headers and payloads
// of 100 and 10 bytes the stream is 4 * 24 + 110 = 206 bytes.
const std::vector<ADBMessage> kMessages = {
    {A_OKAY, 1, 2, {}},
    {A_WRTE, 3, 4, Bytes(100, 0x5A)},
    {A_CLSE, 5, 6, {}},
    {A_WRTE, 7, 8, adbCString("电视 ok")},
};

TEST(MessageDecoderTest, EverySplitOfTheStreamGivesTheSameMessages) {
    const Bytes stream = concat(kMessages);
    // Two pieces, split at every point.
    for (size_t at = 0; at <= stream.size(); ++at) {
        // At 0 and at stream.size() one of the two pieces is empty, so feed() must take an empty
        // span and lose nothing.
        MessageDecoder decoder;
        auto got = decoder.feed(std::span(stream).first(at));
        auto rest = decoder.feed(std::span(stream).subspan(at));
        got.insert(got.end(), rest.begin(), rest.end());
        ASSERT_EQ(got, kMessages) << "split at " << at;
        EXPECT_FALSE(decoder.isMidMessage());
    }
    // Pieces of every size from one byte up.
    for (size_t piece = 1; piece <= stream.size(); ++piece) {
        MessageDecoder decoder;
        std::vector<ADBMessage> got;
        for (size_t at = 0; at < stream.size(); at += piece) {
            auto some = decoder.feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
            got.insert(got.end(), some.begin(), some.end());
        }
        ASSERT_EQ(got, kMessages) << "pieces of " << piece;
    }
}

TEST(MessageDecoderTest, AMessageIsHeldUntilItsLastByteArrives) {
    const Bytes okay = ADBMessage{A_OKAY, 9, 9, {}}.encoded();
    MessageDecoder decoder;
    EXPECT_TRUE(decoder.feed(std::span(okay).first(10)).empty()) << "10 bytes are not a header";
    EXPECT_TRUE(decoder.isMidMessage());
    EXPECT_EQ(decoder.buffer().size(), 14u) << "no room is offered beyond the header";
    auto got = decoder.feed(std::span(okay).subspan(10));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].arg0, 9u);
    EXPECT_FALSE(decoder.isMidMessage());
}

TEST(MessageDecoderTest, RoomNeverReachesPastTheCurrentMessage) {
    const Bytes stream = concat(kMessages);
    MessageDecoder decoder;
    size_t at = 0;
    size_t held = 0;
    std::vector<ADBMessage> got;
    while (at < stream.size()) {
        auto space = decoder.buffer();
        // An empty room would make n zero and the loop endless, so the test stops here instead.
        ASSERT_FALSE(space.empty());
        size_t n = std::min(space.size(), stream.size() - at);
        std::copy_n(stream.begin() + static_cast<ptrdiff_t>(at), n, space.begin());
        decoder.commit(n);
        at += n;
        // Measured before next() takes the message out, when the decoder holds the most: header
        // and 100-byte payload of the second message, 124 bytes.
        held = std::max(held, decoder.buffered());
        if (auto m = decoder.next()) got.push_back(std::move(*m));
    }
    EXPECT_EQ(got, kMessages) << "each receive fills exactly one part, so nothing is read ahead";
    EXPECT_EQ(held, kHeaderSize + 100);
}

TEST(MessageDecoderTest, BadInputFailsOnceAndForGood) {
    Bytes badMagic = ADBMessage{A_OKAY, 1, 1, {}}.encoded();
    // Byte 20 starts the magic field, the complement of the command; one flipped bit breaks the
    // pair.
    badMagic[20] ^= 1;
    Bytes badSum = ADBMessage{A_WRTE, 1, 1, Bytes{1, 2, 3}}.encoded();
    // Byte 16 is the low byte of the checksum: 1 + 2 + 3 = 6 becomes 7, which shows only once the
    // payload is summed.
    badSum[16] ^= 1;
    Bytes tooLong = ADBMessage{A_WRTE, 1, 1, Bytes(5, 0)}.encoded();
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t limit;
        const char* error;
    } cases[] = {
        {"bad magic", badMagic, kMaxReceivedPayload, "操作失败：消息校验失败"},
        {"bad checksum", badSum, kMaxReceivedPayload, "操作失败：数据校验失败"},
        {"payload over the limit", tooLong, 4, "操作失败：消息过大"},
        {"payload at the limit", tooLong, 5, "accepted"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageDecoder decoder(c.limit);
        EXPECT_EQ(errorOf(decoder, c.bytes), c.error);
        if (std::string(c.error) == "accepted") continue;
        // After an error no room is offered, so the buffer() route is closed as well as feed().
        EXPECT_TRUE(decoder.buffer().empty());
        auto okay = ADBMessage{A_OKAY, 1, 1, {}}.encoded();
        EXPECT_EQ(errorOf(decoder, okay), c.error) << "a failed decoder takes nothing more";
    }
}

TEST(MessageDecoderTest, AnOversizedHeaderIsRejectedBeforeAnyPayloadIsHeld) {
    Bytes header = ADBMessage{A_WRTE, 1, 1, {}}.encoded();
    // The length field is little-endian at bytes 12 to 15, so these two writes make it 01 00 10
    // 00, one more than the limit below.
    header[12] = 0x01;
    header[14] = 0x10;  // 0x100001 bytes announced
    MessageDecoder decoder(0x100000);
    EXPECT_EQ(errorOf(decoder, header), "操作失败：消息过大");
    EXPECT_LE(decoder.buffered(), kHeaderSize);
}

}  // namespace
}  // namespace kestro::adb
