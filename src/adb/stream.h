#pragma once

#include "adb/error.h"
#include "adb/message.h"
#include "platform/oneshot.h"

#include <asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <span>

namespace kestro::adb {

class ADBConnection;

// One open ADB stream: a two-way byte channel to one service. Writes are stop-and-wait (one WRTE
// in flight); received payloads are kept in the pieces they arrived in until read. Lives on the
// network thread.
class ADBStream {
public:
    ADBStream(uint32_t localId, std::weak_ptr<ADBConnection> connection);

    const uint32_t localId;
    uint32_t remoteId = 0;  // the device's id, set once when it answers the OPEN

    // Sends all bytes, each WRTE after the OKAY of the one before. `keepAlive`, when given, owns the
    // memory of `bytes`; without it the caller keeps the bytes valid until write() returns.
    asio::awaitable<void> write(std::span<const uint8_t> bytes, std::shared_ptr<const void> keepAlive = nullptr);
    // The two halves of one step of write(), for writers that prepare the next chunk while the OKAY
    // of the last one is on its way: sendWrite() sends one WRTE of at most the chunk size, and
    // waitAck() waits for one OKAY. A writer must not send again before that OKAY. `chunkSum` is the
    // chunk's checksum when the writer has added it up already.
    asio::awaitable<void> sendWrite(std::span<const uint8_t> chunk, std::shared_ptr<const void> keepAlive,
                                    std::optional<uint32_t> chunkSum = std::nullopt);
    asio::awaitable<void> waitAck();
    // The next received payload, or nothing once the stream is closed and drained.
    asio::awaitable<std::optional<Bytes>> readChunk();
    asio::awaitable<Bytes> readExactly(size_t count);
    // Sends CLSE unless already closed, then closes locally; never fails.
    asio::awaitable<void> close();

    // Data a stream keeps unread before it gives up on its device: every reader of this system
    // reads as data arrives or waits for one short reply, so more than this is a device that
    // floods, and keeping it would let the device fill our memory.
    static constexpr size_t kMaxUnread = 4u << 20;

    // Called by the connection.
    void closeStream();
    // Keeps a payload for the readers; false when it would pass kMaxUnread: the stream then fails
    // with "设备发来的数据过多" and is closed (the caller tells the device).
    bool deliver(Bytes payload);
    void ackReceived();

    bool isClosed() const { return isClosed_; }
    int pendingAcks() const { return pendingAcks_; }

private:

    std::weak_ptr<ADBConnection> connection_;
    std::deque<Bytes> chunks_;
    size_t unread_ = 0;  // bytes in chunks_
    std::optional<ADBError> failure_;  // why the stream failed, when it did not simply close
    std::deque<std::shared_ptr<platform::OneShot<std::optional<Bytes>>>> chunkWaiters_;
    std::deque<std::shared_ptr<platform::OneShot<void>>> ackWaiters_;
    bool isClosed_ = false;
    bool closeSent_ = false;  // a CLSE went out (or is going out); close() never sends a second one
    int pendingAcks_ = 0;
};

}  // namespace kestro::adb
