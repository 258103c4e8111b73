#include "adb/services/sync_send_reader.h"

#include "adb/services/sync.h"
#include "platform/little_endian.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>

namespace kestro::adb {

SyncSendReader::SyncSendReader(std::unique_ptr<platform::FileSource> file, std::string target, size_t chunkSize,
                               size_t dataPiece)
    : file_(std::move(file)), target_(std::move(target)), chunkSize_(chunkSize), dataPiece_(dataPiece) {
    // The buffers get their memory on the reader's thread (see takeFree()): touching two megabytes
    // for the first time takes about a millisecond, which the caller spends sending instead.
    for (int i = 0; i < 2; ++i) free_.push_back(std::make_shared<Chunk>());
    thread_ = std::thread([this] { run(); });
}

SyncSendReader::~SyncSendReader() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    freed_.notify_all();
    thread_.join();
}

asio::awaitable<std::shared_ptr<SyncSendReader::Chunk>> SyncSendReader::next() {
    std::shared_ptr<platform::OneShot<void>> waiter;
    {
        std::lock_guard lock(mutex_);
        if (ready_.empty() && !failure_) {
            waiter = platform::OneShot<void>::make();
            waiter_ = waiter;
        }
    }
    if (waiter) co_await waiter->wait();
    std::lock_guard lock(mutex_);
    if (ready_.empty()) std::rethrow_exception(failure_);
    auto chunk = std::move(ready_.front());
    ready_.pop_front();
    co_return chunk;
}

void SyncSendReader::recycle(std::shared_ptr<Chunk> chunk) {
    {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(chunk));
    }
    freed_.notify_one();
}

void SyncSendReader::run() {
    // Reading ahead is background work. A thread woken by an OKAY's recycle() would otherwise take
    // the CPU at once from the thread that woke it, which the system often shares with it, and the
    // send that the OKAY allows would wait for a megabyte to be read (0.3 ms a WRTE). As batch
    // work it waits for that thread to block or runs on another CPU. (Failing leaves it as it is.)
    sched_param normal{};
    ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &normal);
    try {
        current_ = takeFree();
        append(syncMessage("SEND", std::span(reinterpret_cast<const uint8_t*>(target_.data()), target_.size())));
        const uint64_t length = file_->size();
        for (uint64_t offset = 0; offset < length;) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(dataPiece_, length - offset));
            uint8_t header[8] = {'D', 'A', 'T', 'A'};
            platform::writeUint32LE(header + 4, static_cast<uint32_t>(piece));
            append(header);
            appendFile(offset, piece);
            offset += piece;
            current_->pieceEnds.push_back(offset);
        }
        // DONE carries the file's modification time where other requests carry a length, and
        // nothing after it: the device dates the file with it.
        uint8_t done[8] = {'D', 'O', 'N', 'E'};
        platform::writeUint32LE(done + 4, static_cast<uint32_t>(file_->modified()));
        append(done);
        current_->last = true;
        publish(std::move(current_));
    } catch (const Stopped&) {
        // The push is over; nobody waits for more.
    } catch (...) {
        publish(nullptr, std::current_exception());
    }
}

void SyncSendReader::append(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        roomFor();
        Chunk& c = *current_;
        const size_t n = std::min(bytes.size(), c.bytes.size() - c.used);
        std::memcpy(c.bytes.data() + c.used, bytes.data(), n);
        c.sum += checksum(bytes.first(n));
        c.used += n;
        bytes = bytes.subspan(n);
    }
}

void SyncSendReader::appendFile(uint64_t offset, size_t length) {
    while (length > 0) {
        roomFor();
        Chunk& c = *current_;
        const size_t n = std::min(length, c.bytes.size() - c.used);
        std::span<uint8_t> into(c.bytes.data() + c.used, n);
        file_->readAt(offset, into);
        // Added up while the bytes just read are still in the cache.
        c.sum += checksum(into);
        c.used += n;
        offset += n;
        length -= n;
    }
}

void SyncSendReader::roomFor() {
    // A full chunk goes out only when more bytes come, so that a DATA piece that ends exactly at
    // the end of a chunk is counted in that chunk.
    if (current_->used < current_->bytes.size()) return;
    publish(std::move(current_));
    current_ = takeFree();
}

void SyncSendReader::publish(std::shared_ptr<Chunk> chunk, std::exception_ptr failure) {
    std::shared_ptr<platform::OneShot<void>> waiter;
    {
        std::lock_guard lock(mutex_);
        if (chunk) ready_.push_back(std::move(chunk));
        if (failure) failure_ = std::move(failure);
        waiter = std::move(waiter_);
    }
    if (waiter) waiter->succeed();
}

std::shared_ptr<SyncSendReader::Chunk> SyncSendReader::takeFree() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return stopping_ || !free_.empty(); });
    if (stopping_) throw Stopped{};
    auto chunk = std::move(free_.front());
    free_.pop_front();
    lock.unlock();
    if (chunk->bytes.size() != chunkSize_) chunk->bytes.resize(chunkSize_);
    chunk->used = 0;
    chunk->sum = 0;
    chunk->pieceEnds.clear();
    chunk->last = false;
    return chunk;
}

}  // namespace kestro::adb
