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

}  // namespace kestro::tvbox::testing
