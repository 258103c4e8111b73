/*
 * Turns messages into their little-endian wire form and back. For sending, encodeHeader() builds
 * the header and encoded() puts the payload behind it. Receiving takes two steps: parseHeader()
 * bounds the length before a payload is accepted, then finishMessage() compares the payload's sum
 * with the header's. Both directions share checksum(), and nothing is kept between calls.
 */
#include "adb/message.h"

#include "adb/error.h"
#include "platform/little_endian.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestro::adb {

uint32_t checksum(std::span<const uint8_t> data) {
    // This runs over every payload in both directions, so it is the hot loop of a transfer.
    uint64_t sum = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // psadbw against zero adds up eight bytes per 64-bit lane at a time.
    __m128i acc = _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    // Takes whole 16-byte blocks only: for 35 bytes it stops with i at 32, and the scalar loop
    // below adds the last 3. Without SSE2 that loop starts at 0 and adds everything.
    for (; i + 16 <= data.size(); i += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data.data() + i));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(block, zero));
    }
    alignas(16) uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    sum = lanes[0] + lanes[1];
#endif
    for (; i < data.size(); ++i) sum += data[i];
    return static_cast<uint32_t>(sum);
}

uint32_t uint32LE(std::span<const uint8_t> bytes, size_t at) { return platform::readLE(bytes, at, 4); }

Bytes adbCString(std::string_view text) {
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

std::array<uint8_t, kHeaderSize> encodeHeader(uint32_t command, uint32_t arg0, uint32_t arg1,
                                              std::span<const uint8_t> payload, std::optional<uint32_t> payloadSum) {
    std::array<uint8_t, kHeaderSize> header{};
    // A supplied sum is written unchecked, and 0 counts as supplied because the optional is
    // tested, not its value.
    const uint32_t sum = payloadSum ? *payloadSum : checksum(payload);
    const uint32_t fields[6] = {command, arg0, arg1, static_cast<uint32_t>(payload.size()), sum,
                                command ^ 0xFFFFFFFFu};
    for (int f = 0; f < 6; ++f)
        platform::writeUint32LE(header.data() + f * 4, fields[f]);
    return header;
}

Bytes ADBMessage::encoded() const {
    auto header = encodeHeader(command, arg0, arg1, data);
    Bytes out;
    out.reserve(kHeaderSize + data.size());
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

MessageHeader parseHeader(std::span<const uint8_t> header, uint32_t maxLength) {
    MessageHeader h;
    h.command = uint32LE(header, 0);
    h.arg0 = uint32LE(header, 4);
    h.arg1 = uint32LE(header, 8);
    h.length = uint32LE(header, 12);
    h.checksum = uint32LE(header, 16);
    uint32_t magic = uint32LE(header, 20);
    // The magic must be the command's bitwise complement: A_OKAY, 0x59414B4F, needs 0xA6BEB4B0.
    if ((h.command ^ magic) != 0xFFFFFFFFu) throw ADBError::streamFailed(texts::kBadMagic);
    // The limit itself passes: with the default maximum, 0x100000 is accepted and 0x100001 throws.
    if (h.length > maxLength) throw ADBError::streamFailed(texts::kTooLarge);
    return h;
}

ADBMessage finishMessage(const MessageHeader& header, Bytes payload) {
    if (checksum(payload) != header.checksum) throw ADBError::streamFailed(texts::kBadChecksum);
    return ADBMessage{header.command, header.arg0, header.arg1, std::move(payload)};
}

}  // namespace kestro::adb
