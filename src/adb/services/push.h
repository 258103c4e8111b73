#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace kestro::adb {

class ADBConnection;

// Called with the share of a transfer that the device has acknowledged, from 0 to exactly 1.
using Progress = std::function<void(double)>;

// Copies a local file to `remotePath` on the device over the sync service (mode 0644). A file
// that cannot be read fails with FileReadError before anything is sent; a device that stops
// acknowledging fails the push with ADBError::timeout and ends the connection.
asio::awaitable<void> push(std::shared_ptr<ADBConnection> connection, std::string localPath, std::string remotePath,
                           Progress progress = nullptr);

}  // namespace kestro::adb
