#pragma once

#include "platform/little_endian.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace kestro::adb {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t A_CNXN = 0x4E584E43;  // "CNXN"
constexpr uint32_t A_AUTH = 0x48545541;  // "AUTH"
constexpr uint32_t A_OPEN = 0x4E45504F;  // "OPEN"
constexpr uint32_t A_OKAY = 0x59414B4F;  // "OKAY"
constexpr uint32_t A_WRTE = 0x45545257;  // "WRTE"
constexpr uint32_t A_CLSE = 0x45534C43;  // "CLSE"

constexpr uint32_t kVersion = 0x01000000;        // protocol version we announce
// The largest payload we announce in CNXN and send. A megabyte per message is what keeps a transfer
// at the speed of a Wi-Fi link: one WRTE per stream is in flight, so each round trip moves one.
constexpr uint32_t kMaxPayload = 0x100000;
// The largest payload length we accept: we never announce more, so a device that sends more is not
// one to trust with our memory.
constexpr uint32_t kMaxReceivedPayload = kMaxPayload;
constexpr size_t kHeaderSize = 24;
// The least maximum payload a device may announce. Every device since the first protocol version
// takes 4,096 bytes; one that takes less would turn every transfer into a flood of tiny messages,
// and some requests (a typed text, the public key) would not fit at all.
constexpr uint32_t kMinPeerMaxPayload = 4096;

constexpr uint32_t kAuthToken = 1;      // AUTH arg0: token from the device
constexpr uint32_t kAuthSignature = 2;  // AUTH arg0: our signature
constexpr uint32_t kAuthPublicKey = 3;  // AUTH arg0: our public key
// Tokens one handshake answers before it gives up.
constexpr int kMaxAuthTokens = 8;

// Byte sum of a payload, modulo 2^32.
uint32_t checksum(std::span<const uint8_t> data);

// Little-endian 32-bit value at an offset; the caller guarantees offset + 4 <= size.
uint32_t uint32LE(std::span<const uint8_t> bytes, size_t at);
using platform::appendUint32LE;

// UTF-8 bytes of the text followed by one zero byte; nothing is escaped.
Bytes adbCString(std::string_view text);

struct ADBMessage {
    uint32_t command = 0;
    uint32_t arg0 = 0;
    uint32_t arg1 = 0;
    Bytes data;

    // Header and payload as one buffer of 24 + payload bytes.
    Bytes encoded() const;

    bool operator==(const ADBMessage&) const = default;
};

// The 24-byte header of a message with the given payload. `payloadSum`, when given, is the
// payload's checksum added up beforehand (by whoever filled the payload, while it was in the cache).
std::array<uint8_t, kHeaderSize> encodeHeader(uint32_t command, uint32_t arg0, uint32_t arg1,
                                              std::span<const uint8_t> payload,
                                              std::optional<uint32_t> payloadSum = std::nullopt);

// A received header after the acceptance checks that can be made before the payload is read.
struct MessageHeader {
    uint32_t command = 0;
    uint32_t arg0 = 0;
    uint32_t arg1 = 0;
    uint32_t length = 0;
    uint32_t checksum = 0;
};

// Applies the header checks in order: magic first ("消息校验失败"), then length against `maxLength`
// ("消息过大"). Throws ADBError::streamFailed.
MessageHeader parseHeader(std::span<const uint8_t> header, uint32_t maxLength = kMaxReceivedPayload);

// Checks the payload's byte sum against the header ("数据校验失败") and builds the message.
ADBMessage finishMessage(const MessageHeader& header, Bytes payload);

}  // namespace kestro::adb
