#pragma once

#include "adb/message.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestro::adb {

// Shell protocol v2, offered by a device whose banner lists the "shell_v2" feature: both ways the
// stream carries packets of a kind byte, a 32-bit little-endian length and that many bytes, so
// that standard output, standard error, the exit status and the end of standard input each have
// their own kind.
inline constexpr std::string_view kShellV2Feature = "shell_v2";

enum class ShellPacketKind : uint8_t {
    standardInput = 0,
    standardOutput = 1,
    standardError = 2,
    exitStatus = 3,       // one byte: the command's status
    closeInput = 4,       // standard input has ended
    windowSizeChange = 5, // "ROWSxCOLUMNS,XPIXELSxYPIXELS"
};

inline constexpr size_t kShellPacketHeaderSize = 5;

Bytes shellPacket(ShellPacketKind kind, std::span<const uint8_t> data);
Bytes shellPacket(ShellPacketKind kind, std::string_view text);
// The packet that tells the device the terminal's size.
Bytes windowSizePacket(int rows, int columns, int pixelWidth, int pixelHeight);

// The service that runs `command` (an interactive shell when empty) with the protocol: with a
// terminal ("pty") for interactive use, without one ("raw") otherwise. `term` is the TERM the
// remote terminal gets; characters that the service name cannot carry drop it.
std::string shellV2Service(std::string_view command, bool terminal, std::string_view term);

// Splits the bytes of a v2 stream into packets, however the stream's writes cut them.
class ShellPacketReader {
public:
    struct Packet {
        ShellPacketKind kind;
        Bytes data;
    };
    // A packet longer than this is no device's: the stream is broken.
    static constexpr size_t kLargestPacket = 16u << 20;

    void feed(std::span<const uint8_t> bytes);
    // The next whole packet, or nothing until more bytes come. Throws std::runtime_error for a
    // length past kLargestPacket: the stream is broken, and nothing after it can be trusted.
    std::optional<Packet> next();

private:
    Bytes buffer_;
    size_t start_ = 0;  // bytes of buffer_ before this are consumed
};

// The plain shell service has no exit status: the command is sent with a status line appended
// (withStatusMarker) and this filter takes that line out of the output as it streams past, holding
// back only what could be the start of the line.
class StatusLineFilter {
public:
    explicit StatusLineFilter(std::string marker) : marker_(std::move(marker)) {}
    // What of the output so far can be shown.
    std::string feed(std::string_view chunk);
    // At the end of the output: what was held back and is not the status line.
    std::string finish();
    // The status the line reported, once it has come.
    std::optional<int> status() const { return status_; }

private:
    std::string marker_;
    std::string held_;
    std::optional<int> status_;
};

}  // namespace kestro::adb
