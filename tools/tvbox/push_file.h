#pragma once

#include "tvbox/lease.h"

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <sys/uio.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestro::tvbox {

class FileDigest;
class FileWorkers;

// The file of one push on its way to the box's data folder. It lives on the box's network
// thread, but the writing happens on a strand of the file workers: pieces of data are written
// straight from the receive buffers they arrived in (held by their leases), gathered into one
// write per batch, and the SHA-256 is computed behind the writing. Once failed, the partial file
// is gone and later data is swallowed.
class PushFile {
public:
    PushFile(std::string devicePath, uint32_t mode, std::shared_ptr<FileWorkers> workers);
    // An unfinished file is removed.
    ~PushFile();
    PushFile(const PushFile&) = delete;
    PushFile& operator=(const PushFile&) = delete;

    // Creates the host file below `root` (folders included); on failure, failed() is true.
    void open(const std::filesystem::path& root);

    // Takes one piece of data, kept alive by `lease` until it is written.
    void add(std::span<const uint8_t> bytes, const LeaseSource& lease, std::optional<uint64_t> diskFullAfterBytes);
    // Hands every piece taken since the last flush to the writer.
    void flush();

    struct Outcome {
        std::optional<std::string> failure;  // set when the push failed on the way
        std::shared_ptr<FileDigest> digest;  // finish() it to learn the SHA-256
        uint64_t digestBehind = 0;           // bytes still to hash when the file was complete
    };
    // Once everything is written, gives the file its access and modification time (seconds since
    // the epoch) and closes it; `done` then runs on `executor`. The file must not be used after.
    void complete(uint32_t modificationTime, asio::any_io_executor executor, std::function<void(Outcome)> done);
    // Ends the push with this message: the file is closed and removed. The first message stays.
    // With `done`, it runs on `executor` once the file is gone.
    void fail(std::string message, asio::any_io_executor executor = {}, std::function<void()> done = {});

    bool failed() const { return !failure_.empty(); }
    const std::string& failure() const { return failure_; }
    const std::string& devicePath() const { return devicePath_; }
    uint32_t mode() const { return mode_; }
    uint64_t size() const { return size_; }

private:
    struct Shared;  // what the writer's jobs use

    std::shared_ptr<FileWorkers> workers_;
    asio::strand<asio::thread_pool::executor_type> strand_;
    std::shared_ptr<Shared> shared_;
    std::string devicePath_;
    uint32_t mode_;
    uint64_t size_ = 0;  // bytes taken, written or not
    std::vector<iovec> pending_;
    std::vector<Lease> leases_;
    std::string failure_;  // as far as the network thread knows
    bool completing_ = false;
};

}  // namespace kestro::tvbox
