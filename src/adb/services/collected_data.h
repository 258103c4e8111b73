#pragma once

#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kestro::adb {

// Output of one shell command as it arrives, decoded once as it comes (invalid UTF-8 as U+FFFD),
// up to a capacity: a box that prints more is not running our commands honestly, and keeping all
// of it would let it fill our memory.
class CollectedData {
public:
    // The commands of this app print a few lines; this is far more than any of them needs.
    static constexpr size_t kDefaultCapacity = 16u << 20;
    enum class WhenFull {
        stopReading,  // the output so far is the answer; the rest is not read
        dropOldest,   // only the latest output matters (a verdict at the end of a log)
    };

    explicit CollectedData(size_t capacity = kDefaultCapacity, WhenFull whenFull = WhenFull::stopReading)
        : capacity_(capacity), whenFull_(whenFull) {}

    // Takes a chunk; false once full, when the rest of the output is of no use.
    bool append(std::span<const uint8_t> chunk);
    // The output has ended: a character left incomplete at its end becomes U+FFFD.
    void finish() { decoder_.finish(text_); }
    // The output so far. While more may come, a character split between chunks appears once its
    // last byte has arrived.
    const std::string& string() const { return text_; }
    // The output, taken out without a copy (it may be megabytes).
    std::string take() { return std::move(text_); }

private:
    size_t capacity_;
    WhenFull whenFull_;
    size_t taken_ = 0;
    std::string text_;
    platform::UTF8StreamDecoder decoder_;
};

}  // namespace kestro::adb
