#include "adb/services/push.h"

#include "adb/connection.h"
#include "adb/services/sync.h"
#include "adb/services/sync_send_reader.h"
#include "adb/stream.h"
#include "platform/byte_source.h"
#include "platform/durations.h"
#include "platform/utf8.h"
#include "platform/watchdog.h"

namespace kestro::adb {

namespace {
// A DATA request carries at most this much of the file: the most a device's sync service takes.
constexpr size_t kDataPiece = 65536;
constexpr uint32_t kMaxSyncResponse = 1048576;
constexpr uint64_t kMaxPushSize = 0xFFFFFFFFull;  // the sync protocol counts a file's bytes in 32 bits
}  // namespace

Bytes syncMessage(std::string_view id, std::span<const uint8_t> payload) {
    Bytes out(id.begin(), id.end());
    appendUint32LE(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

asio::awaitable<SyncResponse> readSyncResponse(std::shared_ptr<ADBStream> stream) {
    Bytes header = co_await stream->readExactly(8);
    SyncResponse response;
    response.id = platform::decodeUTF8Lossy(std::span<const uint8_t>(header.data(), 4));
    uint32_t length = uint32LE(header, 4);
    if (length > kMaxSyncResponse) throw ADBError::streamFailed("回包过大");
    if (length > 0) {
        Bytes message = co_await stream->readExactly(length);
        response.message = platform::decodeUTF8Lossy(message);
    }
    co_return response;
}

asio::awaitable<void> push(std::shared_ptr<ADBConnection> connection, std::string localPath, std::string remotePath,
                           Progress progress) {
    // Unreadable files fail here, before anything is sent.
    auto file = std::make_unique<platform::FileSource>(localPath);
    const uint64_t length = file->size();
    if (length > kMaxPushSize) throw ADBError::streamFailed("文件太大（4 GB 及以上），无法推送");

    // The sync requests are packed into WRTEs that each carry as much as the device takes in one
    // message (up to a megabyte: sixteen DATA requests and their headers), whatever the sync
    // framing, so a request never costs a round trip of its own. One WRTE is in flight at a time;
    // the reader makes the next one ready meanwhile. It starts before the stream is opened, so the
    // first WRTE is ready by the time the device has answered the OPEN.
    SyncSendReader reader(std::move(file), remotePath + ",33188", connection->writeLimit(), kDataPiece);
    auto stream = co_await connection->open("sync:");
    // A box that stops acknowledging (gone from the network, or never meaning to) would otherwise
    // hold the push until TCP gives up, a quarter of an hour later. Silence that long means the
    // connection is of no more use, so it is torn down, which also ends a send stuck in the socket.
    std::weak_ptr<ADBConnection> weak = connection;
    auto silence = platform::Watchdog::create(connection->executor(), platform::durations().pushAcknowledgement, [weak] {
        if (auto owner = weak.lock()) owner->fail(ADBError::timeout());
    });
    silence->arm();
    auto report = [&progress, length](const SyncSendReader::Chunk& chunk) {
        if (!progress) return;
        for (uint64_t fileEnd : chunk.pieceEnds) progress(static_cast<double>(fileEnd) / static_cast<double>(length));
    };
    SyncResponse response;
    std::exception_ptr failure;
    try {
        // Each turn takes the next chunk from the reader, waits for the OKAY of the one in flight
        // (reporting the DATA pieces it completed and giving its buffer back, so the reader fills
        // it during the send), and sends.
        std::shared_ptr<SyncSendReader::Chunk> inFlight;
        bool sentLast = false;
        while (!sentLast || inFlight) {
            std::shared_ptr<SyncSendReader::Chunk> chunk;
            if (!sentLast) chunk = co_await reader.next();
            if (inFlight) {
                co_await stream->waitAck();
                silence->arm();
                report(*inFlight);
                reader.recycle(std::move(inFlight));
            }
            if (chunk) {
                co_await stream->sendWrite(chunk->payload(), chunk, chunk->sum);
                sentLast = chunk->last;
                inFlight = std::move(chunk);
            }
        }
        response = co_await readSyncResponse(stream);
    } catch (...) {
        failure = std::current_exception();
    }
    silence->stop();
    if (silence->hasExpired()) failure = std::make_exception_ptr(ADBError::timeout());
    co_await stream->close();
    if (failure) std::rethrow_exception(failure);
    if (response.id != "OKAY") throw ADBError::streamFailed(response.message.empty() ? "推送文件失败" : response.message);
}

}  // namespace kestro::adb
