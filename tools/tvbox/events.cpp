/*
 * Writes event lines to a C stream chosen once in open(). Threads sharing a sink take turns on its
 * mutex, which covers text, newline and flush together.
 */
#include "tvbox/events.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestro::tvbox {

std::shared_ptr<EventSink> EventSink::open(const std::string& target) {
    if (target == "-") return std::shared_ptr<EventSink>(new EventSink(stdout, false));
    // Appending keeps earlier lines; "e" closes the descriptor when the process executes another
    // program.
    std::FILE* file = std::fopen(target.c_str(), "ae");
    if (!file) throw std::runtime_error("cannot open event log " + target + ": " + std::strerror(errno));
    return std::shared_ptr<EventSink>(new EventSink(file, true));
}

EventSink::~EventSink() {
    // Standard output belongs to the process and stays open.
    if (owned_) std::fclose(file_);
}

void EventSink::writeLine(std::string_view line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
}

}  // namespace kestro::tvbox
