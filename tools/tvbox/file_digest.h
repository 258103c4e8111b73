#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestro::tvbox {

class FileWorkers;

// The SHA-256 of one file while it is being written: the writer says how far the file is
// complete, and the workers read that part back (from the page cache) and hash it in large
// blocks, in order, on a strand of their own. written() and finish() are called by the writer,
// one call at a time (its strand).
class FileDigest : public std::enable_shared_from_this<FileDigest> {
    struct Private {};

public:
    // Nothing: the file could not be read back whole (it changed under the box).
    using Done = std::function<void(std::optional<std::string> hexDigest)>;

    // Takes ownership of `readFd`, a descriptor of the file open for reading.
    static std::shared_ptr<FileDigest> start(std::shared_ptr<FileWorkers> workers, int readFd);
    FileDigest(Private, std::shared_ptr<FileWorkers> workers, int readFd);
    ~FileDigest();
    FileDigest(const FileDigest&) = delete;
    FileDigest& operator=(const FileDigest&) = delete;

    // Bytes [0, end) of the file are written.
    void written(uint64_t end);
    // Bytes written but not hashed yet.
    uint64_t behind() const { return written_ - hashed_.load(); }
    // The file is complete at `size` bytes; `done` runs on `executor` with the digest. It is
    // dropped on a worker thread when the workers close first, so it must not own the box.
    void finish(uint64_t size, asio::any_io_executor executor, Done done);

private:
    void hashUpTo(uint64_t end);  // on the strand

    std::shared_ptr<FileWorkers> workers_;
    asio::strand<asio::thread_pool::executor_type> strand_;
    int fd_;
    uint64_t written_ = 0;  // writer
    uint64_t queued_ = 0;   // writer: end of the last range handed to the strand
    std::atomic<uint64_t> hashed_ = 0;
    struct Context;
    std::unique_ptr<Context> context_;  // strand
    bool failed_ = false;               // strand
};

}  // namespace kestro::tvbox
