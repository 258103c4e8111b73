#include "tvbox/file_workers.h"

#include <asio/post.hpp>

namespace kestro::tvbox {

namespace {

// One push keeps two threads busy (writing, and hashing behind it); a third lets a push of
// another connection go on beside it.
constexpr int kThreads = 3;

}  // namespace

FileWorkers::FileWorkers() : pool_(kThreads) {}

FileWorkers::~FileWorkers() {
    close();
    pool_.stop();
    pool_.join();
}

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
