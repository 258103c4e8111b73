#pragma once

#include "adb/message.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;

namespace kestro::tvbox::testing {

using adb::Bytes;
using namespace std::chrono_literals;

Bytes bytesOf(std::string_view text);
std::string textOf(std::span<const uint8_t> bytes);

// An RSA-2048 key as an ADB client holds it: it signs tokens and announces itself as the Base64
// of the Android public-key structure plus a comment.
class TestKey {
public:
    static const TestKey& first();
    static const TestKey& second();

    Bytes sign(std::span<const uint8_t> token) const;
    // "Base64 comment" without the terminating zero byte.
    const std::string& publicKeyText() const { return publicKeyText_; }
    // The 524-byte Android public-key structure, built here from the key's modulus.
    const Bytes& blob() const { return blob_; }

private:
    explicit TestKey(std::string comment);
    std::shared_ptr<evp_pkey_st> key_;
    Bytes blob_;
    std::string publicKeyText_;
};

// One message as it came off the wire, header fields unchecked.
struct RawMessage {
    uint32_t command = 0;
    uint32_t arg0 = 0;
    uint32_t arg1 = 0;
    uint32_t length = 0;
    uint32_t checksum = 0;
    uint32_t magic = 0;
    Bytes data;  // empty when the length is beyond what a client accepts
};

std::string commandName(uint32_t command);

// A client that speaks raw ADB messages to a box on loopback. Every wait has a bound: a read
// that finds nothing within it returns nothing.
class RawClient {
public:
    enum class Checksum { correct, zero, wrong };

    explicit RawClient(uint16_t port, const std::string& address = "127.0.0.1");
    ~RawClient();

    void send(uint32_t command, uint32_t arg0, uint32_t arg1, std::span<const uint8_t> data,
              Checksum checksum = Checksum::correct);
    void send(uint32_t command, uint32_t arg0, uint32_t arg1, std::string_view data = {},
              Checksum checksum = Checksum::correct) {
        send(command, arg0, arg1, bytesOf(data), checksum);
    }
    // Sends bytes as they are; false when the box has closed the connection.
    bool sendRaw(std::span<const uint8_t> bytes);

    std::optional<RawMessage> read(std::chrono::milliseconds timeout = 5s);
    // Exactly `count` bytes as they came off the wire, or nothing within the timeout.
    std::optional<Bytes> readBytes(size_t count, std::chrono::milliseconds timeout = 5s);
    // True when the box closes the connection within the timeout (anything it sends is dropped).
    bool closedWithin(std::chrono::milliseconds timeout);
    // True when nothing arrives and the connection stays open for the whole period.
    bool silentFor(std::chrono::milliseconds period);

    // CNXN, then answers tokens with the key: a signature first, then the public key. Returns the
    // box's CNXN, or nothing when none came within the timeout.
    std::optional<RawMessage> handshake(const TestKey& key, uint32_t version = 0x01000000, uint32_t maxData = 0x10000,
                                        std::chrono::milliseconds timeout = 5s);

    // Opens a stream; returns the box's id for it, or nothing when the box refused (CLSE).
    std::optional<uint32_t> open(uint32_t localId, std::string_view service);
    // Runs a shell command on a new stream and returns its output, acknowledging every WRTE,
    // until the box closes the stream.
    std::string shell(std::string_view command, uint32_t localId = 100);
    // Writes bytes to an open stream in WRTEs of at most `piece` bytes, each after the OKAY of the
    // one before. False when an OKAY did not come.
    bool writeStream(uint32_t localId, uint32_t remoteId, std::span<const uint8_t> bytes, size_t piece);

    uint32_t version() const { return version_; }

private:
    bool fill(size_t needed, std::chrono::steady_clock::time_point deadline);
    std::optional<RawMessage> readWire(std::chrono::milliseconds timeout);

    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    Bytes buffer_;
    std::deque<RawMessage> pending_;  // read while waiting for something else
    bool eof_ = false;
    uint32_t version_ = 0x01000000;
};

// Builds a sync request: id, little-endian length, payload.
Bytes syncRequest(std::string_view id, std::span<const uint8_t> payload);
Bytes syncRequest(std::string_view id, std::string_view payload);
// A DONE request as a real client sends it: the modification time in the length field.
Bytes syncDone(uint32_t mtime);

}  // namespace kestro::tvbox::testing
