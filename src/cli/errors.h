#pragma once

#include <stdexcept>

namespace kestro::cli {

// A mistake in the command line itself (not a failure of a box or of the network). Its text is
// ours and may span lines.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure whose text is complete as it stands.
class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace kestro::cli
