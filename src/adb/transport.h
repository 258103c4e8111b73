#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kestro::adb {

// A two-way byte channel to a device, already connected: TCP in the product, an in-memory pipe in
// tests. Every call is made on the executor it was created with.
class Transport {
public:
    virtual ~Transport() = default;

    // Receives at least one and at most `into.size()` bytes and returns how many; 0 means the
    // device ended the stream. Fails with ADBError::connectionFailed and the system's text, or
    // with the cancellation error once close() was called. One receive at a time.
    virtual asio::awaitable<size_t> receive(std::span<uint8_t> into) = 0;

    // Sends the buffers as one unit: units go out whole and in the order in which send() was
    // called, also when several callers send at once. Returns when the unit has been handed to the
    // system; fails like receive(). `keepAlive` owns the memory the buffers point into until then.
    virtual asio::awaitable<void> send(std::vector<asio::const_buffer> buffers, std::shared_ptr<const void> keepAlive) = 0;

    // Ends the channel in both directions at once; waiting and later calls fail. Safe to repeat.
    virtual void close() = 0;
};

}  // namespace kestro::adb
