#pragma once

#include "tvbox/box.h"

#include "../../support/test_files.h"

#include "raw_client.h"

#include "platform/runtime.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <vector>

namespace kestro::tvbox::testing {

using kestro::testing::sha256Hex;

// Boxes on 127.0.0.1 with a free port each, running on a network thread of their own.
class BoxTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& box : boxes_) box->stop();
    }

    std::shared_ptr<Box> startBox(const std::function<void(BoxConfig&)>& adjust = {}) {
        BoxConfig config;
        config.port = 0;
        config.strictChecksum = true;
        if (adjust) adjust(config);
        auto box = Box::start(runtime_.executor(), config);
        boxes_.push_back(box);
        return box;
    }

    // A client that is past the handshake of a box with authentication off.
    static std::unique_ptr<RawClient> onlineClient(const Box& box, uint32_t maxData = 0x10000) {
        auto client = std::make_unique<RawClient>(box.port());
        client->send(adb::A_CNXN, 0x01000000, maxData, adb::adbCString("host::"));
        auto cnxn = client->read();
        if (!cnxn || cnxn->command != adb::A_CNXN) throw std::runtime_error("no CNXN from the box within 5 s");
        return client;
    }

    platform::Runtime runtime_;
    std::vector<std::shared_ptr<Box>> boxes_;
};


inline Bytes randomBytes(size_t size, uint32_t seed) {
    Bytes out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

inline uint32_t le32(std::span<const uint8_t> bytes, size_t at) { return adb::uint32LE(bytes, at); }

inline Bytes& append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

// The sync requests of one push: SEND, DATA pieces of at most `dataPiece` bytes, DONE with the
// modification time.
inline Bytes pushRequests(std::string_view path, std::span<const uint8_t> content, size_t dataPiece = 65536,
                          uint32_t mtime = 1700000000) {
    Bytes stream = syncRequest("SEND", std::string(path) + ",33188");
    for (size_t at = 0; at < content.size(); at += dataPiece) {
        append(stream, syncRequest("DATA", content.subspan(at, std::min(dataPiece, content.size() - at))));
    }
    return append(stream, syncDone(mtime));
}

// Collects what the box writes on a stream until `bytes` have come or it closes the stream.
struct StreamReply {
    Bytes data;
    bool closed = false;
};
inline StreamReply readStream(RawClient& client, uint32_t localId, uint32_t remoteId, size_t bytes) {
    StreamReply reply;
    while (reply.data.size() < bytes && !reply.closed) {
        auto m = client.read();
        if (!m) break;
        if (m->arg1 != localId) continue;
        if (m->command == adb::A_WRTE) {
            reply.data.insert(reply.data.end(), m->data.begin(), m->data.end());
            client.send(adb::A_OKAY, localId, remoteId);
        } else if (m->command == adb::A_CLSE) {
            reply.closed = true;
        }
    }
    return reply;
}

}  // namespace kestro::tvbox::testing
