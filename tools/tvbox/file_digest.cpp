#include "tvbox/file_digest.h"

#include "tvbox/auth.h"
#include "tvbox/file_workers.h"

#include <asio/post.hpp>
#include <openssl/evp.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kestro::tvbox {

namespace {

// Written bytes are handed to the hashing strand in ranges of this size: one read block, so that
// the hash follows the writing closely and little is left to hash once the file is complete (the
// answer to DONE waits for it). A hand-over costs a post to the strand, a few microseconds per
// megabyte.
constexpr uint64_t kHandOver = 1u << 20;
// Each read back from the file: small enough to stay in the worker's own cache between the read
// and the hashing, so that the copy adds no memory traffic beyond reading the file itself. During
// a fast push the client, the receiving and the writing already share the memory bus.
constexpr size_t kReadBlock = 128u << 10;

}  // namespace

struct FileDigest::Context {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    std::vector<uint8_t> block;
};

std::shared_ptr<FileDigest> FileDigest::start(std::shared_ptr<FileWorkers> workers, int readFd) {
    return std::make_shared<FileDigest>(Private{}, std::move(workers), readFd);
}

FileDigest::FileDigest(Private, std::shared_ptr<FileWorkers> workers, int readFd)
    : workers_(std::move(workers)),
      strand_(asio::make_strand(workers_->executor())),
      fd_(readFd),
      context_(std::make_unique<Context>()) {
    if (!context_->sha || EVP_DigestInit_ex(context_->sha.get(), EVP_sha256(), nullptr) != 1) failed_ = true;
}

FileDigest::~FileDigest() {
    if (fd_ >= 0) ::close(fd_);
}

void FileDigest::written(uint64_t end) {
    written_ = std::max(written_, end);
    if (written_ - queued_ < kHandOver) return;
    queued_ = written_;
    asio::post(strand_, [self = shared_from_this(), end = queued_] { self->hashUpTo(end); });
}

void FileDigest::finish(uint64_t size, asio::any_io_executor executor, Done done) {
    written_ = queued_ = size;
    asio::post(strand_, [self = shared_from_this(), size, executor, done = std::move(done)]() mutable {
        self->hashUpTo(size);
        std::optional<std::string> hex;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestSize = 0;
        if (!self->failed_ && EVP_DigestFinal_ex(self->context_->sha.get(), digest, &digestSize) == 1) {
            hex = toHex(std::span<const uint8_t>(digest, digestSize));
        }
        self->context_.reset();
        self->workers_->deliver(executor, [done = std::move(done), hex = std::move(hex)] { done(hex); });
    });
}

void FileDigest::hashUpTo(uint64_t end) {
    Context& c = *context_;
    if (c.block.empty()) c.block.resize(kReadBlock);
    uint64_t at = hashed_.load();
    while (at < end && !failed_) {
        if (workers_->closed()) {
            failed_ = true;
            break;
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBlock, end - at));
        ssize_t n = ::pread(fd_, c.block.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        // The file is the box's own and nothing truncates it while it is hashed; a short read
        // means it changed under the box, and its digest would be wrong.
        if (n <= 0) {
            failed_ = true;
            break;
        }
        EVP_DigestUpdate(c.sha.get(), c.block.data(), static_cast<size_t>(n));
        at += static_cast<uint64_t>(n);
        hashed_ = at;
    }
}

}  // namespace kestro::tvbox
