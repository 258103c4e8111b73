#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kestro::tvbox {

// Where event lines go: a file opened for appending, or standard output. Several boxes may share
// one sink; every line is written whole and flushed at once, so a reader tailing the file never
// sees half a line.
class EventSink {
public:
    // "-" is standard output; anything else a file path. Throws std::runtime_error when the file
    // cannot be opened.
    static std::shared_ptr<EventSink> open(const std::string& target);
    ~EventSink();
    EventSink(const EventSink&) = delete;
    EventSink& operator=(const EventSink&) = delete;

    void writeLine(std::string_view line);

private:
    EventSink(std::FILE* file, bool owned) : file_(file), owned_(owned) {}
    std::mutex mutex_;
    std::FILE* file_;
    bool owned_;
};

}  // namespace kestro::tvbox
