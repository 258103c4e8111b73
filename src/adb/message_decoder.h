#pragma once

#include "adb/message.h"

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <vector>

namespace kestro::adb {

// Turns the bytes that come from a device into messages. It does no I/O: a reader asks where the
// next bytes should go (buffer()), receives into that space and reports how many arrived
// (commit()), then takes finished messages with next(). The space offered never reaches past the
// end of the current message, so at most one header and one payload are ever held, whatever the
// device sends; a payload is received straight into the message that carries it, which grows with
// the bytes that actually arrive.
//
// The acceptance checks run in this order: magic ("消息校验失败") and length against the limit
// ("消息过大") as soon as the header is complete, before any payload byte is taken, then the
// payload's checksum ("数据校验失败"). A failed check throws ADBError::streamFailed, and the
// decoder stays failed: the byte stream has no reliable next message after that.
class MessageDecoder {
public:
    explicit MessageDecoder(uint32_t maxPayload = kMaxReceivedPayload) : maxPayload_(maxPayload) {}

    // Where the next received bytes go: at least one byte, and no more than the current part (the
    // header, then the payload) still needs. Empty while a finished message waits in next().
    std::span<uint8_t> buffer();
    // Takes `count` bytes that were written to the front of buffer(). Throws on a bad header.
    void commit(size_t count);
    // The finished message, if one is; throws on a bad checksum.
    std::optional<ADBMessage> next();

    // Copies bytes in and returns every message they finish, for callers that already hold bytes.
    std::vector<ADBMessage> feed(std::span<const uint8_t> bytes);

    // Some bytes of a message have arrived, and not yet all of them.
    bool isMidMessage() const { return headerFilled_ > 0 && !finished_; }
    // Bytes held for the message being received.
    size_t buffered() const { return headerFilled_ + payloadFilled_; }
    uint32_t maxPayload() const { return maxPayload_; }

    // The most room offered for one receive of a payload.
    static constexpr size_t kReceiveStep = 64 * 1024;

private:
    template <class F>
    auto checked(F step);

    uint32_t maxPayload_;
    std::array<uint8_t, kHeaderSize> header_{};
    size_t headerFilled_ = 0;
    MessageHeader parsed_;
    Bytes payload_;
    size_t payloadFilled_ = 0;
    bool finished_ = false;
    std::exception_ptr error_;  // the check that failed, thrown again by every later call
};

}  // namespace kestro::adb
