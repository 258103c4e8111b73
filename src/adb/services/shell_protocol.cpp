/*
 * Builds and splits shell v2 packets, and takes the status line out of plain shell output.
 * ShellPacketReader and StatusLineFilter both keep unfinished input between calls, since a chunk
 * may end anywhere. After each feed() the reader's next() is called until it returns nothing; the
 * filter needs one finish() after the last chunk to release what it still holds.
 */
#include "adb/services/shell_protocol.h"

#include "adb/services/device_output.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace kestro::adb {

Bytes shellPacket(ShellPacketKind kind, std::span<const uint8_t> data) {
    Bytes packet;
    packet.reserve(kShellPacketHeaderSize + data.size());
    packet.push_back(static_cast<uint8_t>(kind));
    const auto length = static_cast<uint32_t>(data.size());
    // Lowest byte first: a length of 300 (0x12C) goes out as 2C 01 00 00.
    for (int k = 0; k < 4; ++k) packet.push_back(static_cast<uint8_t>(length >> (8 * k)));
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}

Bytes shellPacket(ShellPacketKind kind, std::string_view text) {
    return shellPacket(kind, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Bytes windowSizePacket(int rows, int columns, int pixelWidth, int pixelHeight) {
    const std::string text = std::to_string(rows) + "x" + std::to_string(columns) + "," + std::to_string(pixelWidth) +
                             "x" + std::to_string(pixelHeight);
    // The device reads the size as a C string.
    Bytes data(text.begin(), text.end());
    data.push_back(0);
    return shellPacket(ShellPacketKind::windowSizeChange, data);
}

std::string shellV2Service(std::string_view command, bool terminal, std::string_view term) {
    std::string service = "shell,v2,";
    // Commas separate the options and a colon ends them, so a TERM holding either would change the
    // request. "ls" on an xterm terminal gives "shell,v2,TERM=xterm,pty:ls"; with "a:b" as TERM it
    // is "shell,v2,pty:ls".
    const bool termFits = !term.empty() && term.find_first_of(",:") == std::string_view::npos &&
                          term.find('\0') == std::string_view::npos;
    if (termFits) service += "TERM=" + std::string(term) + ",";
    service += terminal ? "pty:" : "raw:";
    service += command;
    return service;
}

void ShellPacketReader::feed(std::span<const uint8_t> bytes) {
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<ShellPacketReader::Packet> ShellPacketReader::next() {
    const size_t available = buffer_.size() - start_;
    if (available < kShellPacketHeaderSize) return std::nullopt;
    const uint32_t length = uint32LE(buffer_, start_ + 1);
    // Checked before the body is awaited, so a broken length fails at once instead of buffering
    // towards it.
    if (length > kLargestPacket) throw std::runtime_error("设备发来的 shell 数据包过大");
    // Nothing is consumed yet; the next call reads the same header again.
    if (available < kShellPacketHeaderSize + length) return std::nullopt;
    Packet packet{static_cast<ShellPacketKind>(buffer_[start_]), {}};
    const auto data = buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + kShellPacketHeaderSize);
    packet.data.assign(data, data + length);
    start_ += kShellPacketHeaderSize + length;
    // Consumed bytes go once they are the larger part, so the buffer does not grow with the stream.
    if (start_ > buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    return packet;
}

std::string StatusLineFilter::feed(std::string_view chunk) {
    held_ += chunk;
    if (status_) {
        // Nothing follows the status line but its own line break.
        held_.clear();
        return {};
    }
    const size_t at = held_.find(marker_);
    if (at != std::string::npos) {
        // Hold everything from the marker until the line is whole.
        const size_t end = held_.find('\n', at);
        std::string shown = held_.substr(0, at);
        if (end == std::string::npos) {
            // The marker is now at the front of held_, which is where finish() looks for it.
            held_.erase(0, at);
            return shown;
        }
        MarkedOutput marked = splitStatusMarker(std::string_view(held_).substr(at, end + 1 - at), marker_);
        status_ = marked.status;
        held_.clear();
        return shown;
    }
    // Keep the longest end of the output that could begin the marker.
    size_t keep = std::min(held_.size(), marker_.size() - 1);
    // At most one byte less than the marker is held, as a whole one was found above. With marker
    // "##S", "ab##" shows "ab" and holds "##", while "ab#x" is shown entirely.
    while (keep > 0 && std::string_view(held_).substr(held_.size() - keep) != std::string_view(marker_).substr(0, keep)) {
        --keep;
    }
    std::string shown = held_.substr(0, held_.size() - keep);
    held_.erase(0, held_.size() - keep);
    return shown;
}

std::string StatusLineFilter::finish() {
    if (!status_ && held_.starts_with(marker_)) {
        // The output may end without the line break, so one is added to complete the line. If no
        // status comes out of it, the held text is returned as ordinary output.
        MarkedOutput marked = splitStatusMarker(held_ + "\n", marker_);
        if (marked.status) {
            status_ = marked.status;
            held_.clear();
        }
    }
    return std::exchange(held_, {});
}

}  // namespace kestro::adb
