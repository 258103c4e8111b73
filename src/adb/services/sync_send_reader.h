#pragma once

#include "adb/message.h"
#include "platform/byte_source.h"
#include "platform/oneshot.h"

#include <asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestro::adb {

// The bytes of one push over the sync service (SEND, the file in DATA pieces, DONE), cut into
// chunks of one WRTE each and made ready on a thread of its own: while one chunk is on its way to
// the device and waits for its OKAY, the next one is read from the file and its checksum added up,
// so that neither stands between an OKAY and the send it allows. There are two chunk buffers, so a
// push holds two WRTEs of memory whatever the file's size.
//
// The network side takes the chunks in order with next() and hands each back with recycle() once
// the device has acknowledged it; only then is its buffer filled again.
class SyncSendReader {
public:
    struct Chunk {
        Bytes bytes;                      // the buffer, as large as a WRTE may be
        size_t used = 0;                  // bytes of the sync stream in it
        uint32_t sum = 0;                 // the checksum of those bytes, as a WRTE header carries it
        std::vector<uint64_t> pieceEnds;  // file offsets just past each DATA piece whose last byte is here
        bool last = false;                // ends with DONE

        std::span<const uint8_t> payload() const { return {bytes.data(), used}; }
    };

    // `target` is the SEND request's payload ("path,mode"). The file is read only on the reader's
    // thread from now on.
    SyncSendReader(std::unique_ptr<platform::FileSource> file, std::string target, size_t chunkSize, size_t dataPiece);
    // Stops the thread once the chunk it is filling (if any) is done.
    ~SyncSendReader();
    SyncSendReader(const SyncSendReader&) = delete;
    SyncSendReader& operator=(const SyncSendReader&) = delete;

    // The next chunk of the stream, waiting while it is being read. A read error of the file comes
    // out here, once every chunk before it has been taken, with the text the file gave it.
    asio::awaitable<std::shared_ptr<Chunk>> next();
    // A chunk taken from next() and acknowledged by the device: its buffer may be filled again.
    void recycle(std::shared_ptr<Chunk> chunk);

private:
    struct Stopped {};

    void run();
    // Appends bytes of the stream, moving on to a fresh chunk whenever the current one is full.
    void append(std::span<const uint8_t> bytes);
    void appendFile(uint64_t offset, size_t length);
    // Makes room in the current chunk: a full one is handed out and a free one taken.
    void roomFor();
    void publish(std::shared_ptr<Chunk> chunk, std::exception_ptr failure = nullptr);
    std::shared_ptr<Chunk> takeFree();

    std::unique_ptr<platform::FileSource> file_;
    const std::string target_;
    const size_t chunkSize_;
    const size_t dataPiece_;
    std::shared_ptr<Chunk> current_;  // the reader thread's

    std::mutex mutex_;
    std::condition_variable freed_;
    std::deque<std::shared_ptr<Chunk>> free_;
    std::deque<std::shared_ptr<Chunk>> ready_;
    std::exception_ptr failure_;  // after the ready chunks
    std::shared_ptr<platform::OneShot<void>> waiter_;
    bool stopping_ = false;

    std::thread thread_;  // last: it starts once everything above is in place
};

}  // namespace kestro::adb
