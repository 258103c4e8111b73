#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace kestro::tvbox {

// Worker threads that write pushed files and compute their SHA-256, so that neither holds up the
// box's network thread. One per box. Results are handed back to the box's executor with
// deliver(); once the workers are closed (the box stops), nothing more is handed back and running
// jobs stop early.
class FileWorkers {
public:
    FileWorkers();
    ~FileWorkers();  // closes, then joins the threads; jobs not yet run are dropped
    FileWorkers(const FileWorkers&) = delete;
    FileWorkers& operator=(const FileWorkers&) = delete;

    void close();
    bool closed() const { return closed_; }
    asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
    // Posts `work` to `target` unless the workers have been closed. Callable from any thread.
    void deliver(const asio::any_io_executor& target, std::function<void()> work);

private:
    // Declared before the pool, so that jobs dropped while the pool is destroyed can still call
    // deliver().
    std::mutex deliverMutex_;  // close() waits for a deliver() that has already looked at closed_
    std::atomic<bool> closed_ = false;
    asio::thread_pool pool_;
};

}  // namespace kestro::tvbox
