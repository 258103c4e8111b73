#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kestro::testing {

// A fresh folder "<prefix>-XXXXXX" under the system's temporary folder; the caller removes it.
inline std::filesystem::path makeTempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder for " + prefix);
    return pattern;
}

}  // namespace kestro::testing
