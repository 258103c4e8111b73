#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::keys {

// Bytes that held private key material. They are wiped when freed; the buffer is sized once and
// never grows, so no copy is left behind in memory that was given back.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t size) : bytes_(size) {}
    explicit SecretBytes(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    ~SecretBytes() { wipe(); }
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    // Shortens the buffer in place (the bytes beyond the new end are wiped first).
    void shrink(size_t size);
    std::span<const uint8_t> span() const { return bytes_; }

private:
    void wipe();
    std::vector<uint8_t> bytes_;
};

// No key file is larger than this: an RSA key of 16,384 bits takes less than 10 KiB in DER. A
// larger file is no key, and reading it whole would only grow the process.
inline constexpr size_t kMaxKeyFileBytes = 16 * 1024;

// The key file's bytes, or nothing when there is no file. The file is opened without following a
// symbolic link and without waiting (a FIFO answers at once), and it must be a regular file of at
// most kMaxKeyFileBytes that neither its group nor others may read. Raises
// ADBKeyError::keyFileRefused (with the reason) when it is not, and ADBKeyError::keyFileUnreadable
// when it cannot be opened or read.
std::optional<SecretBytes> readKeyFile(const std::filesystem::path& file);

// Writes the bytes to a new file with mode 0600 in a folder of ours (created 0700 when missing):
// a temporary file written, flushed to disk and renamed into place, then the folder flushed. A
// file already at the path is never replaced: it is left as it is and false is returned (another
// process stored its key first). Raises ADBKeyError::keyFileWriteFailed with the path and the
// system's reason when any step fails; the temporary file is then removed.
bool writeKeyFile(const std::filesystem::path& file, std::span<const uint8_t> bytes);

// Renames the file to "<name>.<label>-<local time>" beside it ("adbkey.p8.bad-20261218-112233"; a
// number is added when that name is taken) and returns the new path. Raises
// ADBKeyError::keyFileWriteFailed when the rename fails, so a file that was not kept aside is
// never written over.
std::filesystem::path setKeyFileAside(const std::filesystem::path& file, std::string_view label);

// A new file "<name>.<label>-<local time>" beside `file` that holds the bytes (for a copy found
// elsewhere that is kept rather than deleted). Raises ADBKeyError::keyFileWriteFailed.
std::filesystem::path keepKeyBytesAside(const std::filesystem::path& file, std::string_view label,
                                        std::span<const uint8_t> bytes);

}  // namespace kestro::keys
