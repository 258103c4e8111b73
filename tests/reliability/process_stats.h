#pragma once

// Figures of the test process itself, read from /proc: open file descriptors and resident memory,
// for tests that show a hostile peer or a long run does not make either grow.

#include <dirent.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace kestro::testing {

// Under a sanitizer the allocator and its shadow memory make resident-memory figures say little
// about the program itself, and an unoptimised or instrumented build says little about time:
// tests still run their cases there but leave the figures unchecked. The build that runs the
// figures (label `figures`, an optimised build without sanitizers) checks them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kFiguresMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool kFiguresMeaningful = false;
#elif defined(NDEBUG)
inline constexpr bool kFiguresMeaningful = true;
#else
inline constexpr bool kFiguresMeaningful = false;
#endif
#elif defined(NDEBUG)
inline constexpr bool kFiguresMeaningful = true;
#else
inline constexpr bool kFiguresMeaningful = false;
#endif

// Descriptors open in this process (the one used to list them is not counted).
inline size_t openFileCount() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    size_t count = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count > 0 ? count - 1 : 0;
}

// A "NAME:   1234 kB" line of /proc/self/status, in bytes (0 when absent).
inline size_t statusBytes(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(name);
    while (std::getline(status, line)) {
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':') {
            return std::stoull(line.substr(length + 1)) * 1024;
        }
    }
    return 0;
}

inline size_t residentBytes() { return statusBytes("VmRSS"); }
inline size_t peakResidentBytes() { return statusBytes("VmHWM"); }

// Starts the peak (VmHWM) over from the current resident size; false where the kernel does not
// allow it, and then the peak includes everything before.
inline bool resetPeakResident() {
    FILE* file = std::fopen("/proc/self/clear_refs", "w");
    if (!file) return false;
    bool ok = std::fputs("5", file) >= 0;
    ok = std::fclose(file) == 0 && ok;
    return ok;
}

inline double mebibytes(size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace kestro::testing
