/*
 * Writes a pushed file on worker threads while the network thread goes on receiving. Received
 * pieces are gathered without copying and posted as batches to a strand, which keeps them in
 * order; the last job sets the times, closes the file and hands back the outcome. State used by
 * the jobs lives in a shared object that they co-own, so it can outlive the PushFile. A file that
 * fails or is abandoned is removed when that state goes.
 */
#include "tvbox/push_file.h"

#include "tvbox/file_digest.h"
#include "tvbox/file_workers.h"
#include "tvbox/shell.h"

#include <asio/post.hpp>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace kestro::tvbox {

namespace {

std::string pushErrorText(int error) { return std::strerror(error); }

// A batch never holds more pieces than one gathered write takes.
constexpr size_t kMaxPending = std::min<size_t>(IOV_MAX, 256);

}  // namespace

// Used by the writer's jobs, one at a time (the strand), and by the network thread only before
// the first job.
struct PushFile::Shared {
    std::filesystem::path hostPath;
    // Open means incomplete: while this is not -1, closeAndRemove() deletes the file.
    int fd = -1;
    uint64_t written = 0;
    std::shared_ptr<FileDigest> digest;
    std::string failure;

    // A file that was never completed is removed; one that could not be opened was never ours.
    ~Shared() { closeAndRemove(); }

    void closeAndRemove() {
        if (fd < 0) return;
        ::close(fd);
        fd = -1;
        std::error_code ec;
        std::filesystem::remove(hostPath, ec);
    }
    // The first failure is the one reported; later ones change nothing in the text.
    void fail(std::string message) {
        if (failure.empty()) failure = std::move(message);
        closeAndRemove();
        digest.reset();
    }
    void write(std::vector<iovec>& pieces) {
        size_t first = 0;
        while (first < pieces.size() && failure.empty()) {
            ssize_t n = ::writev(fd, pieces.data() + first, static_cast<int>(pieces.size() - first));
            if (n < 0) {
                // Interrupted before anything was written, so the same pieces are tried again.
                if (errno == EINTR) continue;
                return fail("write failed: " + pushErrorText(errno));
            }
            written += static_cast<uint64_t>(n);
            // Skips what went out whole and trims a piece that went out in part.
            auto done = static_cast<size_t>(n);
            while (first < pieces.size() && done >= pieces[first].iov_len) done -= pieces[first++].iov_len;
            // With pieces of 100 and 50 bytes and 120 written, the first is skipped and 20 remain,
            // so the second now starts 20 bytes in with 30 to go.
            if (done > 0) {
                pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + done;
                pieces[first].iov_len -= done;
            }
        }
        if (digest) digest->written(written);
    }
};

PushFile::PushFile(std::string devicePath, uint32_t mode, std::shared_ptr<FileWorkers> workers)
    : workers_(std::move(workers)),
      strand_(asio::make_strand(workers_->executor())),
      shared_(std::make_shared<Shared>()),
      devicePath_(std::move(devicePath)),
      mode_(mode) {}

PushFile::~PushFile() = default;

void PushFile::open(const std::filesystem::path& root) {
    if (S_ISLNK(mode_)) return fail("symbolic links are not supported");
    if (devicePath_.empty()) return fail("couldn't create file: No such file or directory");
    auto resolved = resolveDevicePath(root, devicePath_);
    if (!resolved) return fail("couldn't create file: Permission denied");
    Shared& s = *shared_;
    s.hostPath = *resolved;

    std::error_code ec;
    std::filesystem::create_directories(s.hostPath.parent_path(), ec);
    if (ec) return fail("secure_mkdirs failed: " + ec.message());
    // The owner can read and write whatever mode was pushed: 0444 becomes 0644. Bits above 0777,
    // such as set-user-ID, are dropped.
    const mode_t permissions = static_cast<mode_t>((mode_ & 0777) | 0600);
    // Opened for reading too, because the duplicate made below for the digest has the same access
    // mode. O_NOFOLLOW refuses a path whose last part is a symbolic link.
    s.fd = ::open(s.hostPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, permissions);
    if (s.fd < 0) return fail("couldn't create file: " + pushErrorText(errno));
    // The duplicate lets the digest go on reading after complete() has closed the writer's
    // descriptor. Both share one file offset, so a plain read() on it would move the place of the
    // next write.
    const int readFd = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 0);
    if (readFd < 0) return fail("couldn't create file: " + pushErrorText(errno));
    s.digest = FileDigest::start(workers_, readFd);
}

void PushFile::add(std::span<const uint8_t> bytes, const LeaseSource& lease,
                   std::optional<uint64_t> diskFullAfterBytes) {
    if (failed() || bytes.empty()) return;
    // A piece that would pass the limit is refused whole: with 900 bytes taken and a limit of
    // 1000, a piece of 200 fails and one of 100 still fits.
    if (diskFullAfterBytes && size_ + bytes.size() > *diskFullAfterBytes) {
        return fail("write failed: No space left on device");
    }
    // iovec has no const form; writev() just reads the bytes.
    pending_.push_back({const_cast<uint8_t*>(bytes.data()), bytes.size()});
    Lease held = lease();
    // Pieces in a row from the same buffer share one lease.
    if (leases_.empty() || leases_.back() != held) leases_.push_back(std::move(held));
    size_ += bytes.size();
    if (pending_.size() == kMaxPending) flush();
}

void PushFile::flush() {
    if (pending_.empty()) return;
    // The leases are not used in the job, but must travel with it: they keep the bytes that the
    // pieces point to alive until the write is over.
    asio::post(strand_, [shared = shared_, pieces = std::move(pending_), leases = std::move(leases_)]() mutable {
        shared->write(pieces);
    });
    pending_.clear();
    leases_.clear();
}

void PushFile::complete(uint32_t modificationTime, asio::any_io_executor executor, std::function<void(Outcome)> done) {
    // Queues the last batch ahead of the closing job, which relies on all the bytes being written.
    flush();
    completing_ = true;
    auto job = [shared = shared_, modificationTime, executor, done = std::move(done), workers = workers_]() mutable {
        Shared& s = *shared;
        if (s.failure.empty()) {
            // A device sets both times to what the client sent.
            const timespec times[2] = {{static_cast<time_t>(modificationTime), 0},
                                       {static_cast<time_t>(modificationTime), 0}};
            // Done after the last write, since a write would set the modification time again.
            if (::futimens(s.fd, times) != 0) s.fail("failed to set modification time: " + pushErrorText(errno));
        }
        // Setting the descriptor to -1 marks the file as complete, so the destructor of Shared
        // leaves it in place. For the same reason a failed close has to remove the file here
        // itself, and it saves errno before that call can change it.
        if (s.failure.empty() && ::close(std::exchange(s.fd, -1)) != 0) {
            const int error = errno;
            std::error_code ec;
            std::filesystem::remove(s.hostPath, ec);
            s.fail("write failed: " + pushErrorText(error));
        }
        Outcome outcome;
        if (!s.failure.empty()) {
            outcome.failure = s.failure;
        } else {
            outcome.digest = s.digest;
            // Read on the strand, because the count of written bytes belongs to the writer.
            outcome.digestBehind = s.digest->behind();
        }
        workers->deliver(executor, [done = std::move(done), outcome = std::move(outcome)] { done(outcome); });
    };
    asio::post(strand_, std::move(job));
}

// Pieces not yet posted are dropped, while batches already on the strand run first. The callback
// is delivered after the incomplete file has been removed, and not at all once the workers are
// closed.
void PushFile::fail(std::string message, asio::any_io_executor executor, std::function<void()> done) {
    if (failure_.empty()) failure_ = message;
    pending_.clear();
    leases_.clear();
    asio::post(strand_, [shared = shared_, message = std::move(message), executor, done = std::move(done),
                         workers = workers_]() mutable {
        shared->fail(std::move(message));
        if (done) workers->deliver(executor, std::move(done));
    });
}

}  // namespace kestro::tvbox
