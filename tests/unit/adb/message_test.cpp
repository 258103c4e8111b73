/*
 * Pins the wire form of ADB messages: encoding against fixed bytes, the checksum against a plain
 * loop, the little-endian helpers, and the order in which a received header is judged.
 * parseHeader() sees the 24 header bytes alone, and finishMessage() then compares the payload with
 * the checksum field, so a wrong sum passes the first and fails the second. The last test fixes
 * the texts that ADBError builds.
 */
#include "adb/message.h"

#include "adb/error.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro::adb {
namespace {

// The index moves by one over a space and by two over a pair of digits, so the loop header has no
// step of its own. A single digit left at the end is ignored.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

TEST(ADBMessageTest, EncodesKnownVectors) {
    struct Case {
        ADBMessage message;
        std::string bytes;
    } cases[] = {
        {{A_OKAY, 5, 7, {}}, "4F 4B 41 59 05 00 00 00 07 00 00 00 00 00 00 00 00 00 00 00 B0 B4 BE A6"},
        {{A_CNXN, kVersion, kMaxPayload, adbCString("host::")},
         "43 4E 58 4E 00 00 00 01 00 00 10 00 07 00 00 00 32 02 00 00 BC B1 A7 B1 68 6F 73 74 3A 3A 00"},
        {{A_OPEN, 1, 0, adbCString("shell:")},
         "4F 50 45 4E 01 00 00 00 00 00 00 00 07 00 00 00 52 02 00 00 B0 AF BA B1 73 68 65 6C 6C 3A 00"},
    };
    // In the second vector "host::" and its closing zero give length 7 and sum 0x232, stored low
    // byte first as 32 02 00 00. The magic is the command with its bits flipped, so 43 becomes BC.
    for (const auto& c : cases) EXPECT_EQ(c.message.encoded(), hex(c.bytes));
}

TEST(ADBMessageTest, ChecksumIsAWrappingByteSum) {
    // 70000 * 255 = 17850000, far more than 16 bits can hold.
    EXPECT_EQ(checksum(Bytes(70000, 0xFF)), 17850000u);
    EXPECT_EQ(checksum(Bytes{}), 0u);
    // 2^32 / 255 + 1 bytes of 0xFF pass 2^32 once.
    const size_t n = 16843010;
    // 16843010 * 255 = 4294967550, which leaves 254 after wrapping at 2^32.
    EXPECT_EQ(checksum(Bytes(n, 0xFF)), static_cast<uint32_t>(uint64_t{n} * 255));
    // Every length and alignment of the vector path agrees with a plain loop.
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    // Lengths rise in steps of 7, which shares no factor with 16, so all remainders modulo 16 turn
    // up at each of the 17 starts.
    for (size_t start = 0; start < 17; ++start)
        for (size_t len = 0; start + len <= data.size(); len += 7) {
            uint32_t plain = 0;
            for (size_t i = start; i < start + len; ++i) plain += data[i];
            ASSERT_EQ(checksum(std::span(data).subspan(start, len)), plain) << start << "+" << len;
        }
}

TEST(ADBMessageTest, CStringAndLittleEndianHelpers) {
    EXPECT_EQ(adbCString(""), Bytes{0});
    EXPECT_EQ(adbCString("电视"), (Bytes{0xE7, 0x94, 0xB5, 0xE8, 0xA7, 0x86, 0}));
    Bytes bytes{9, 0x78, 0x56, 0x34, 0x12, 9};
    EXPECT_EQ(uint32LE(std::span(bytes).subspan(1), 0), 0x12345678u);
    // Reads bytes 2 to 5, 56 34 12 09, with the last one as the highest.
    EXPECT_EQ(uint32LE(bytes, 2), 0x09123456u);
}

// Builds a header field by field, low byte first, so that a test can combine values that encoded()
// would not produce, such as a magic that does not match its command. Both arguments stay 0.
std::array<uint8_t, kHeaderSize> header(uint32_t command, uint32_t length, uint32_t sum, uint32_t magic) {
    std::array<uint8_t, kHeaderSize> h{};
    const uint32_t fields[6] = {command, 0, 0, length, sum, magic};
    for (int f = 0; f < 6; ++f)
        for (int b = 0; b < 4; ++b) h[f * 4 + b] = static_cast<uint8_t>(fields[f] >> (8 * b));
    return h;
}

TEST(ADBMessageTest, AcceptanceChecksRunInOrder) {
    struct Case {
        const char* name;
        std::array<uint8_t, kHeaderSize> header;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"bad magic beats bad length", header(A_WRTE, 0x2000000, 0, 0), "消息校验失败"},
        {"largest length accepted", header(A_WRTE, 0x100000, 0, ~A_WRTE), nullptr},
        {"one past the largest", header(A_WRTE, 0x100001, 0, ~A_WRTE), "消息过大"},
        {"unknown command accepted", header(0x12345678, 0, 0, ~0x12345678u), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error == nullptr) {
            EXPECT_NO_THROW(parseHeader(c.header));
        } else {
            try {
                parseHeader(c.header);
                // Reached only when nothing was thrown; without it a wrongly accepted header would
                // pass unnoticed.
                ADD_FAILURE() << "accepted";
            } catch (const ADBError& e) {
                EXPECT_EQ(e.kind(), ADBError::Kind::streamFailed);
                EXPECT_EQ(e.text(), c.error);
            }
        }
    }
    // An empty payload must come with a checksum field of 0.
    auto h = parseHeader(header(A_OKAY, 0, 1, ~A_OKAY));
    EXPECT_THROW(
        {
            try {
                finishMessage(h, {});
            } catch (const ADBError& e) {
                EXPECT_EQ(e.errorDescription(), "操作失败：数据校验失败");
                // Thrown again because EXPECT_THROW has to see the exception leave the block; the
                // inner catch is there only to check its text.
                throw;
            }
        },
        ADBError);
}

TEST(ADBErrorTest, Descriptions) {
    // The kind supplies the prefix and the detail follows the colon, which stays even when the
    // detail is empty. Kinds made without a detail have one fixed text.
    EXPECT_EQ(ADBError::connectionFailed("连接已关闭").errorDescription(), "连接失败：连接已关闭");
    EXPECT_EQ(ADBError::connectionFailed("").errorDescription(), "连接失败：");
    EXPECT_EQ(ADBError::streamFailed("流已关闭").errorDescription(), "操作失败：流已关闭");
    EXPECT_EQ(ADBError::installFailed("x").errorDescription(), "安装失败：x");
    EXPECT_EQ(ADBError::notConnected().errorDescription(), "未连接到设备");
    EXPECT_EQ(ADBError::authTimeout().errorDescription(), "等待授权超时：请在电视上允许 USB 调试授权，然后重试");
    EXPECT_EQ(ADBError::timeout().errorDescription(), "操作超时");
    EXPECT_STREQ(ADBError::timeout().what(), "操作超时");
}

}  // namespace
}  // namespace kestro::adb
