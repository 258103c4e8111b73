#pragma once

#include "adb/message.h"

#include <string>

namespace kestro::adb {

// Output of one shell command as it arrives; only ever appended to.
class CollectedData {
public:
    void append(const Bytes& chunk) { data_.insert(data_.end(), chunk.begin(), chunk.end()); }
    // The whole output so far, with every invalid or incomplete UTF-8 sequence as U+FFFD.
    std::string string() const;
    size_t size() const { return data_.size(); }

private:
    Bytes data_;
};

}  // namespace kestro::adb
