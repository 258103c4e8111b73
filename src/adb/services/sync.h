#pragma once

#include "adb/message.h"
#include "platform/byte_source.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kestro::adb {

class ADBStream;

// A framed sync request: the four-letter id, the payload length (32-bit little-endian), the payload.
Bytes syncMessage(std::string_view id, std::span<const uint8_t> payload);

struct SyncResponse {
    std::string id;
    std::string message;
};
// Reads one sync response; a length over 1 MiB fails with "回包过大" before anything more is read.
asio::awaitable<SyncResponse> readSyncResponse(std::shared_ptr<ADBStream> stream);

// A local file that could not be read; the text names the file and the system's reason.
using FileReadError = platform::ReadError;

}  // namespace kestro::adb
