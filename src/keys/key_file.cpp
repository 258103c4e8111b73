/*
 * Reads, writes and renames key files so that a key is neither half written nor overwritten. A
 * write goes to a temporary file in the same folder, is flushed, and is then renamed to its final
 * name without replacing anything. Reading opens the file once and checks type, size and mode on
 * that descriptor before any byte is taken. Existing files, or bytes that must be kept, go to
 * time-stamped names beside the original. Failures are thrown as ADBKeyError, while a missing file
 * on reading and an occupied name on writing are ordinary results.
 */
#include "keys/key_file.h"

#include "keys/key_manager.h"
#include "platform/app_dirs.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>

namespace kestro::keys {
namespace {

// Closes a descriptor when it goes out of scope, unless it was closed on purpose first.
class KeyFileDescriptor {
public:
    explicit KeyFileDescriptor(int fd) : fd_(fd) {}
    ~KeyFileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    KeyFileDescriptor(const KeyFileDescriptor&) = delete;
    KeyFileDescriptor& operator=(const KeyFileDescriptor&) = delete;
    int get() const { return fd_; }
    // The result of close(), which reports a failed delayed write.
    int close() {
        int result = ::close(fd_);
        // Forgotten even when close() failed: the number may already belong to another file, and
        // the destructor must not close it again.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

std::filesystem::path folderOfKeyFile(const std::filesystem::path& file) {
    // A bare file name has an empty parent path, which open() would not accept, so the current
    // folder is named explicitly.
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

void fsyncKeyFolder(const std::filesystem::path& file) {
    const std::filesystem::path folder = folderOfKeyFile(file);
    // A rename lasts through a power loss only once the folder itself is flushed. Callers come
    // here after renaming, so an exception from this function does not mean that the file is
    // missing from its new name.
    KeyFileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw ADBKeyError::keyFileWriteFailed(folder, errno);
}

void prepareKeyFolder(const std::filesystem::path& file) {
    if (!file.has_parent_path()) return;
    // Cleared first so that an old errno from some earlier call is not reported as the cause.
    errno = 0;
    if (!platform::createPrivateDirectory(file.parent_path())) {
        // A folder that exists but is not ours (a link, another owner, not a folder) sets no errno.
        throw ADBKeyError::keyFileWriteFailed(file.parent_path(), errno != 0 ? errno : EPERM);
    }
}

// "<name>.<label>-YYYYMMDD-HHMMSS" in local time, the time a person reads off the file list.
std::filesystem::path asideKeyFileName(const std::filesystem::path& file, std::string_view label, int attempt) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::filesystem::path aside = file;
    aside += "." + std::string(label) + "-" + stamp;
    // The first try has no number; attempt 1 adds "-2", attempt 2 adds "-3".
    if (attempt > 0) aside += "-" + std::to_string(attempt + 1);
    return aside;
}

// Writes all bytes to a new temporary file beside `file` and flushes it; returns its path.
std::filesystem::path writeTemporaryKeyFile(const std::filesystem::path& file, std::span<const uint8_t> bytes) {
    std::random_device random;
    // The temporary file lies beside the target because a rename cannot cross file systems.
    std::filesystem::path temp = file;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
    // O_EXCL makes the call fail if the name exists, so the bytes go only into a file created
    // here.
    KeyFileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) throw ADBKeyError::keyFileWriteFailed(temp, errno);
    // errno is passed in as an argument, and so saved before unlink() can change it. The error is
    // returned rather than thrown, which keeps the throw visible at each call.
    auto failAndRemove = [&temp](int error) {
        ::unlink(temp.c_str());
        return ADBKeyError::keyFileWriteFailed(temp, error);
    };
    // The mode is set explicitly: the one given to open() is narrowed by the umask, not widened,
    // but a file that reads 0600 is what a later check of the file expects.
    if (::fchmod(fd.get(), 0600) != 0) throw failAndRemove(errno);
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        // A signal before any byte was written is no failure. A short write is none either: the
        // loop goes on from the new offset.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw failAndRemove(errno);
        written += static_cast<size_t>(n);
    }
    // Flushing and closing both come before the caller's rename, so the final name never points at
    // contents that the disk has yet to accept.
    if (::fsync(fd.get()) != 0) throw failAndRemove(errno);
    if (fd.close() != 0) throw failAndRemove(errno);
    return temp;
}

}  // namespace

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // The old bytes are wiped before the move, which would otherwise release or hand over
        // their memory with the contents intact.
        wipe();
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

void SecretBytes::wipe() {
    // OPENSSL_cleanse() is used because a compiler may drop a plain memset() of memory that is not
    // read again. The size stays as it was; only the contents are cleared.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

void SecretBytes::shrink(size_t size) {
    // This never grows the buffer: a size equal to or above the present one changes nothing. The
    // cut-off tail is wiped while it is still within bounds.
    if (size >= bytes_.size()) return;
    OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);
}

std::optional<SecretBytes> readKeyFile(const std::filesystem::path& file) {
    using Problem = ADBKeyError::FileProblem;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW turns a
    // symbolic link as the last path component into ELOOP, which is told apart below.
    KeyFileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) throw ADBKeyError::keyFileRefused(file, Problem::symbolicLink);
        throw ADBKeyError::keyFileUnreadable(file, errno);
    }
    struct stat info {};
    // The checks use the open descriptor and not the path, so they apply to the very file that is
    // read even if the name is changed meanwhile.
    if (::fstat(fd.get(), &info) != 0) throw ADBKeyError::keyFileUnreadable(file, errno);
    if (!S_ISREG(info.st_mode)) throw ADBKeyError::keyFileRefused(file, Problem::notRegularFile);
    if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > kMaxKeyFileBytes)
        throw ADBKeyError::keyFileRefused(file, Problem::tooLarge);
    // One read bit for group or others is enough to refuse the file: 0640 fails, 0600 passes.
    if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) throw ADBKeyError::keyFileRefused(file, Problem::readableByOthers);

    // One byte more than a key file may hold tells a file that grew after fstat().
    SecretBytes bytes(kMaxKeyFileBytes + 1);
    size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ADBKeyError::keyFileUnreadable(file, errno);
        // The end of the file leaves filled at the real length; the rest of the buffer is cut off
        // by shrink() below.
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    if (filled > kMaxKeyFileBytes) throw ADBKeyError::keyFileRefused(file, Problem::tooLarge);
    bytes.shrink(filled);
    return bytes;
}

// Returns false, with the existing file untouched and the temporary one removed, when the name is
// already taken.
bool writeKeyFile(const std::filesystem::path& file, std::span<const uint8_t> bytes) {
    prepareKeyFolder(file);
    const std::filesystem::path temp = writeTemporaryKeyFile(file, bytes);
    // RENAME_NOREPLACE makes the test for an existing file and the rename one atomic step, so two
    // writers cannot both succeed under the same name.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) != 0) {
        // Saved first, since unlink() may overwrite errno.
        int error = errno;
        ::unlink(temp.c_str());
        if (error == EEXIST) return false;
        throw ADBKeyError::keyFileWriteFailed(file, error);
    }
    fsyncKeyFolder(file);
    return true;
}

std::filesystem::path setKeyFileAside(const std::filesystem::path& file, std::string_view label) {
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path aside = asideKeyFileName(file, label, attempt);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            fsyncKeyFolder(file);
            return aside;
        }
        // Only an occupied name leads to another try, with the next number; any other error ends
        // the loop at once. The limit allows 100 names in all.
        if (errno != EEXIST || attempt >= 99) throw ADBKeyError::keyFileWriteFailed(aside, errno);
    }
}

std::filesystem::path keepKeyBytesAside(const std::filesystem::path& file, std::string_view label,
                                        std::span<const uint8_t> bytes) {
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path aside = asideKeyFileName(file, label, attempt);
        // A false result means that this name is taken, so the next one is tried. Other failures
        // leave the loop as exceptions from writeKeyFile().
        if (writeKeyFile(aside, bytes)) return aside;
        if (attempt >= 99) throw ADBKeyError::keyFileWriteFailed(aside, EEXIST);
    }
}

}  // namespace kestro::keys
