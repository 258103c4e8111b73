#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace kestro::tvbox {

// Where a box writes pushed files and computes their SHA-256, so that neither holds up its network
// thread. The worker threads are shared by every box of the process (a few threads, however many
// boxes); each box has its own FileWorkers, through which results are handed back to the box's
// executor with deliver(). Once a box closes its FileWorkers (it stops), nothing more is handed
// back to it and running jobs of its files stop early. Jobs hold the FileWorkers by shared_ptr, so
// they may outlive the box.
class FileWorkers {
public:
    FileWorkers() = default;
    FileWorkers(const FileWorkers&) = delete;
    FileWorkers& operator=(const FileWorkers&) = delete;

    void close();
    bool closed() const { return closed_; }
    asio::thread_pool::executor_type executor();
    // Posts `work` to `target` unless closed. Callable from any thread.
    void deliver(const asio::any_io_executor& target, std::function<void()> work);

private:
    std::mutex deliverMutex_;  // close() waits for a deliver() that has already looked at closed_
    std::atomic<bool> closed_ = false;
};

}  // namespace kestro::tvbox
