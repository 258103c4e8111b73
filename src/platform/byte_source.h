#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

namespace kestro::platform {

// A local file that could not be read. The text names the file and the system's reason:
// "读取文件失败：NAME（reason）".
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "读取文件失败：NAME（reason）" for `path` and the system error number `error`.
std::string readErrorText(const std::filesystem::path& path, int error);

// Bytes that can be read at any offset: a file, or memory (for tests and fuzzing). The size is
// fixed when the source is made; a read outside it is the caller's fault and throws
// std::out_of_range, a read the system refuses throws ReadError.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Fills `out` with the bytes at `offset`.
    virtual void readAt(uint64_t offset, std::span<uint8_t> out) = 0;

protected:
    void checkRange(uint64_t offset, size_t length) const;
};

// A regular file, opened read-only for the life of the source. Throws ReadError when the file
// cannot be opened, is not a regular file, or shrinks while it is read.
class FileSource : public ByteSource {
public:
    explicit FileSource(std::filesystem::path path);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    uint64_t size() const override { return size_; }
    void readAt(uint64_t offset, std::span<uint8_t> out) override;
    // When the file was last changed, in seconds since 1970.
    int64_t modified() const { return modified_; }

private:
    [[noreturn]] void fail(int error) const;
    std::filesystem::path path_;
    int fd_ = -1;
    uint64_t size_ = 0;
    int64_t modified_ = 0;
};

// Bytes the caller keeps alive for the life of the source.
class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t size() const override { return bytes_.size(); }
    void readAt(uint64_t offset, std::span<uint8_t> out) override;

private:
    std::span<const uint8_t> bytes_;
};

}  // namespace kestro::platform
