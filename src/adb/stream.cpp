/*
 * Pairs OKAYs with writers and received payloads with readers for one stream. Both directions work
 * alike: what arrives while somebody waits goes to the waiter that came first, and what arrives
 * early is kept, as a count of OKAYs or a queue of payloads. Closing wakes all waiters, readers
 * with an empty result and writers with an exception. There are no locks, so all calls must stay
 * on one thread.
 */
#include "adb/stream.h"

#include "adb/connection.h"
#include "adb/error.h"

#include <algorithm>

namespace kestro::adb {

ADBStream::ADBStream(uint32_t localId, std::weak_ptr<ADBConnection> connection)
    : localId(localId), connection_(std::move(connection)) {}

asio::awaitable<void> ADBStream::write(std::span<const uint8_t> bytes, std::shared_ptr<const void> keepAlive) {
    // The fallback size never reaches the wire: once the connection is gone, sendWrite() throws.
    size_t chunkSize = 65536;
    if (auto connection = connection_.lock()) chunkSize = connection->writeLimit();
    size_t position = 0;
    while (position < bytes.size()) {
        size_t length = std::min(chunkSize, bytes.size() - position);
        co_await sendWrite(bytes.subspan(position, length), keepAlive);
        co_await waitAck();
        position += length;
    }
}

asio::awaitable<void> ADBStream::sendWrite(std::span<const uint8_t> chunk, std::shared_ptr<const void> keepAlive,
                                           std::optional<uint32_t> chunkSum) {
    auto connection = connection_.lock();
    if (!connection) throw ADBError::notConnected();
    co_await connection->sendFrame(A_WRTE, localId, remoteId, chunk, std::move(keepAlive), chunkSum);
}

asio::awaitable<void> ADBStream::waitAck() {
    // Checked before the saved OKAYs, so a writer on a closed stream fails even if its last chunk
    // was acknowledged.
    if (isClosed_) throw failure_.value_or(ADBError::streamFailed(texts::kStreamClosed));
    if (pendingAcks_ > 0) {
        --pendingAcks_;
        co_return;
    }
    auto waiter = platform::OneShot<void>::make();
    ackWaiters_.push_back(waiter);
    co_await waiter->wait();
}

void ADBStream::ackReceived() {
    if (ackWaiters_.empty()) {
        // The OKAY can arrive before the writer has come back from sendWrite(); counting it lets
        // the next waitAck() return at once instead of waiting for an OKAY that has already
        // passed.
        ++pendingAcks_;
        return;
    }
    auto waiter = std::move(ackWaiters_.front());
    ackWaiters_.pop_front();
    waiter->succeed();
}

bool ADBStream::deliver(Bytes payload) {
    // Data that arrives after the stream was closed is still kept for readers.
    if (!chunkWaiters_.empty()) {
        // readChunk() waits only when nothing is buffered, so with one reader at a time this
        // direct handover overtakes no older payload. It does not count towards unread_.
        auto waiter = std::move(chunkWaiters_.front());
        chunkWaiters_.pop_front();
        waiter->succeed(std::optional<Bytes>(std::move(payload)));
        return true;
    }
    if (unread_ + payload.size() > kMaxUnread) {
        chunks_.clear();
        unread_ = 0;
        // Set before closeStream(), which passes this reason to the waiting writers.
        failure_ = ADBError::streamFailed(texts::kTooMuchUnread);
        closeStream();
        return false;
    }
    unread_ += payload.size();
    chunks_.push_back(std::move(payload));
    return true;
}

asio::awaitable<std::optional<Bytes>> ADBStream::readChunk() {
    // Buffered payloads are looked at before isClosed_, so data that came before the close can
    // still be read.
    if (!chunks_.empty()) {
        Bytes chunk = std::move(chunks_.front());
        chunks_.pop_front();
        unread_ -= chunk.size();
        co_return chunk;
    }
    if (isClosed_) co_return std::nullopt;
    auto waiter = platform::OneShot<std::optional<Bytes>>::make();
    chunkWaiters_.push_back(waiter);
    co_return co_await waiter->wait();
}

asio::awaitable<Bytes> ADBStream::readExactly(size_t count) {
    Bytes result;
    result.reserve(count);
    while (result.size() < count) {
        auto chunk = co_await readChunk();
        // The bytes gathered so far are lost when the stream ends short.
        if (!chunk) throw failure_.value_or(ADBError::streamFailed(texts::kStreamClosed));
        size_t missing = count - result.size();
        if (chunk->size() > missing) {
            result.insert(result.end(), chunk->begin(), chunk->begin() + static_cast<ptrdiff_t>(missing));
            // The rest goes back to the front to keep the byte order, and is counted again because
            // readChunk() took off the whole payload. With 4 bytes wanted and 10 received, 6 go
            // back.
            chunks_.emplace_front(chunk->begin() + static_cast<ptrdiff_t>(missing), chunk->end());
            unread_ += chunks_.front().size();
        } else {
            result.insert(result.end(), chunk->begin(), chunk->end());
        }
    }
    co_return result;
}

void ADBStream::closeStream() {
    if (isClosed_) return;
    isClosed_ = true;
    // The queues are emptied before anyone is woken, so code that a wake-up runs finds the stream
    // closed and no stale waiters.
    auto readers = std::move(chunkWaiters_);
    auto writers = std::move(ackWaiters_);
    chunkWaiters_.clear();
    ackWaiters_.clear();
    for (auto& reader : readers) reader->succeed(std::optional<Bytes>());
    auto closed = std::make_exception_ptr(failure_.value_or(ADBError::streamFailed(texts::kStreamClosed)));
    for (auto& writer : writers) writer->fail(closed);
}

asio::awaitable<void> ADBStream::close() {
    if (!isClosed_ && !closeSent_) {
        if (auto connection = connection_.lock()) {
            // Set before the send suspends, so a second close() in the meantime does not send
            // another CLSE.
            closeSent_ = true;
            try {
                co_await connection->sendFrame(A_CLSE, localId, remoteId, {});
            } catch (...) {
                // The stream is closed locally all the same.
            }
        }
    }
    closeStream();
    // The connection is looked up again because it may have gone during the send. This also runs
    // for a stream that was closed earlier, which still has to be removed.
    if (auto connection = connection_.lock()) connection->removeStream(localId);
}

}  // namespace kestro::adb
