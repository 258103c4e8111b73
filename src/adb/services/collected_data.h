#pragma once

#include "adb/message.h"

#include <algorithm>
#include <string>

namespace kestro::adb {

// Output of one shell command as it arrives; only ever appended to, up to `capacity` bytes.
class CollectedData {
public:
    // The commands of this app print a few lines; a box that sends more than this is not running
    // them honestly, and keeping all of it would let it fill the phone's memory.
    static constexpr size_t capacity = 16u << 20;

    // Keeps what fits; returns false once full, when the rest of the output is of no use.
    bool append(const Bytes& chunk) {
        size_t take = std::min(chunk.size(), capacity - data_.size());
        data_.insert(data_.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(take));
        return data_.size() < capacity;
    }
    // The whole output so far, with every invalid or incomplete UTF-8 sequence as U+FFFD.
    std::string string() const;
    size_t size() const { return data_.size(); }

private:
    Bytes data_;
};

}  // namespace kestro::adb
