#include "adb/services/push.h"

#include "adb/connection.h"
#include "adb/services/sync.h"
#include "adb/stream.h"
#include "platform/byte_source.h"
#include "platform/durations.h"
#include "platform/utf8.h"
#include "platform/watchdog.h"

#include <cstring>
#include <deque>

namespace kestro::adb {

namespace {
// A DATA request carries at most this much of the file: the most a device's sync service takes.
constexpr size_t kDataPiece = 65536;
constexpr uint32_t kMaxSyncResponse = 1048576;
constexpr uint64_t kMaxPushSize = 0xFFFFFFFFull;  // the sync protocol counts a file's bytes in 32 bits

// Packs the sync byte stream into WRTEs that each carry as much as the device takes in one message
// (up to a megabyte: sixteen DATA requests and their headers), whatever the sync framing, so a
// request never costs a round trip of its own. Still one WRTE in flight:
// but the next chunk is read from the file into a second buffer while the OKAY of the one before
// is on its way, so the OKAY is answered by a send at once. Reports which file offset the device
// has acknowledged as each OKAY arrives.
class SyncPacker {
public:
    SyncPacker(std::shared_ptr<ADBStream> stream, size_t chunkSize)
        : stream_(std::move(stream)),
          staging_(std::make_shared<Bytes>(chunkSize)),
          inFlight_(std::make_shared<Bytes>(chunkSize)) {}

    asio::awaitable<void> append(std::span<const uint8_t> bytes) {
        while (!bytes.empty()) {
            size_t n = std::min(bytes.size(), staging_->size() - used_);
            std::memcpy(staging_->data() + used_, bytes.data(), n);
            used_ += n;
            bytes = bytes.subspan(n);
            if (used_ == staging_->size()) co_await flush();
        }
    }

    // Appends one DATA request whose payload is read from the file straight into the staging buffer.
    asio::awaitable<void> appendData(platform::FileSource& file, uint64_t offset, size_t length) {
        uint8_t header[8] = {'D', 'A', 'T', 'A'};
        platform::writeUint32LE(header + 4, static_cast<uint32_t>(length));
        co_await append(header);
        while (length > 0) {
            size_t n = std::min(length, staging_->size() - used_);
            file.readAt(offset, std::span<uint8_t>(staging_->data() + used_, n));
            used_ += n;
            offset += n;
            length -= n;
            if (used_ == staging_->size()) co_await flush();
        }
        pieces_.push_back({sent_ + used_, offset});
    }

    // Sends what is staged once the WRTE before it has been acknowledged; does not wait for its own OKAY.
    asio::awaitable<void> flush() {
        if (used_ == 0) co_return;
        co_await waitForOkay();
        std::swap(staging_, inFlight_);
        co_await stream_->sendWrite(std::span<const uint8_t>(inFlight_->data(), used_), inFlight_);
        sent_ += used_;
        used_ = 0;
        awaitingOkay_ = true;
    }

    // Sends the rest and waits until the device has acknowledged everything.
    asio::awaitable<void> finish() {
        co_await flush();
        co_await waitForOkay();
    }

    std::function<void(uint64_t fileEnd)> onPieceAcknowledged;
    std::function<void()> onOkay;

private:
    struct Piece {
        uint64_t streamEnd;  // position in the sync byte stream just past the piece
        uint64_t fileEnd;    // file offset just past the piece
    };
    asio::awaitable<void> waitForOkay() {
        if (!awaitingOkay_) co_return;
        co_await stream_->waitAck();
        if (onOkay) onOkay();
        awaitingOkay_ = false;
        acknowledged_ = sent_;
        while (!pieces_.empty() && pieces_.front().streamEnd <= acknowledged_) {
            if (onPieceAcknowledged) onPieceAcknowledged(pieces_.front().fileEnd);
            pieces_.pop_front();
        }
    }

    std::shared_ptr<ADBStream> stream_;
    std::shared_ptr<Bytes> staging_;   // being filled
    std::shared_ptr<Bytes> inFlight_;  // sent, its OKAY not yet seen
    size_t used_ = 0;
    uint64_t sent_ = 0;
    uint64_t acknowledged_ = 0;
    bool awaitingOkay_ = false;
    std::deque<Piece> pieces_;
};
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
    platform::FileSource file(localPath);  // unreadable files fail here, before anything is sent
    const uint64_t length = file.size();
    if (length > kMaxPushSize) throw ADBError::streamFailed("文件太大（4 GB 及以上），无法推送");

    auto stream = co_await connection->open("sync:");
    SyncPacker packer(stream, connection->writeLimit());
    if (progress) {
        packer.onPieceAcknowledged = [&progress, length](uint64_t fileEnd) {
            progress(static_cast<double>(fileEnd) / static_cast<double>(length));
        };
    }
    // A box that stops acknowledging (gone from the network, or never meaning to) would otherwise
    // hold the push until TCP gives up, a quarter of an hour later. Silence that long means the
    // connection is of no more use, so it is torn down, which also ends a send stuck in the socket.
    std::weak_ptr<ADBConnection> weak = connection;
    auto silence = platform::Watchdog::create(connection->executor(), platform::durations().pushAcknowledgement, [weak] {
        if (auto owner = weak.lock()) owner->fail(ADBError::timeout());
    });
    packer.onOkay = [silence] { silence->arm(); };
    silence->arm();
    SyncResponse response;
    std::exception_ptr failure;
    try {
        std::string target = remotePath + ",33188";
        co_await packer.append(syncMessage("SEND", std::span(reinterpret_cast<const uint8_t*>(target.data()), target.size())));
        for (uint64_t offset = 0; offset < length;) {
            size_t piece = static_cast<size_t>(std::min<uint64_t>(kDataPiece, length - offset));
            co_await packer.appendData(file, offset, piece);
            offset += piece;
        }
        // DONE carries the file's modification time where other requests carry a length, and
        // nothing after it: the device dates the file with it.
        Bytes done{'D', 'O', 'N', 'E'};
        appendUint32LE(done, static_cast<uint32_t>(file.modified()));
        co_await packer.append(done);
        co_await packer.finish();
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
