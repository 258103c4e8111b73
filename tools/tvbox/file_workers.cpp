#include "tvbox/file_workers.h"

#include <asio/post.hpp>

namespace kestro::tvbox {

namespace {

// One push keeps two threads busy (writing, and hashing behind it); a third lets a push to another
// box or over another connection go on beside it.
constexpr int kThreads = 3;

// The process's worker threads: made on first use, joined at exit, when their jobs (which own
// everything they touch) have ended.
asio::thread_pool& sharedPool() {
    static asio::thread_pool pool(kThreads);
    return pool;
}

}  // namespace

asio::thread_pool::executor_type FileWorkers::executor() { return sharedPool().get_executor(); }

void FileWorkers::close() {
    std::lock_guard lock(deliverMutex_);
    closed_ = true;
}

void FileWorkers::deliver(const asio::any_io_executor& target, std::function<void()> work) {
    std::lock_guard lock(deliverMutex_);
    if (closed_) return;
    asio::post(target, std::move(work));
}

}  // namespace kestro::tvbox
