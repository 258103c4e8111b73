#pragma once

// Runs the real client against virtual TV boxes in the same process, on 127.0.0.1 with ephemeral
// ports, in strict checksum mode, with a client key kept in a temporary folder.

#include "adb/client_key.h"
#include "adb/connection.h"
#include "keys/key_manager.h"
#include "platform/durations.h"
#include "platform/notification_center.h"
#include "platform/runtime.h"
#include "tvbox/box.h"

#include "scripted_peer.h"
#include "test_key.h"
#include "test_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>

namespace kestro::testing {

// The ADBError a future ends with (a failed expectation when it ends otherwise).
template <class T>
adb::ADBError errorFrom(std::future<T>& future) {
    try {
        awaitFuture(future);
        ADD_FAILURE() << "no error";
    } catch (const adb::ADBError& e) {
        return e;
    }
    return adb::ADBError::notConnected();
}

class ClientTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& c : connections_) testing::closeOn(runtime, c);
        connections_.clear();
        for (auto& b : boxes_) b->stop();
        boxes_.clear();
        platform::setDurationsForTesting({});
    }

    std::shared_ptr<tvbox::Box> startBox(const std::function<void(tvbox::BoxConfig&)>& change = {}) {
        tvbox::BoxConfig config;
        config.port = 0;
        config.strictChecksum = true;
        config.auth = tvbox::AuthPolicy::accept;
        if (change) change(config);
        auto box = tvbox::Box::start(boxRuntime.executor(), config);
        boxes_.push_back(box);
        return box;
    }

    std::shared_ptr<adb::ADBConnection> makeConnection(const tvbox::Box& box) { return makeConnection(box.address()); }
    // A connection to a box reached through something else (a proxy) at `host`.
    std::shared_ptr<adb::ADBConnection> makeConnection(const std::string& host) {
        auto connection = adb::ADBConnection::create(runtime.executor(), host, adb::clientKeyFrom(testKeyManager()));
        connections_.push_back(connection);
        return connection;
    }

    std::shared_ptr<adb::ADBConnection> connected(const tvbox::Box& box, double handshakeTimeout = 10) {
        return connected(box.address(), handshakeTimeout);
    }
    std::shared_ptr<adb::ADBConnection> connected(const std::string& host, double handshakeTimeout = 10) {
        auto connection = makeConnection(host);
        auto done = startOn(runtime, connection->connect(handshakeTimeout));
        awaitFuture(done);
        return connection;
    }

    // A connection to a scripted device that answers the handshake at once with `maxData`.
    std::shared_ptr<adb::ADBConnection> connectedTo(ScriptedPeer& peer, uint32_t maxData) {
        auto connection =
            adb::ADBConnection::create(runtime.executor(), peer.host(), adb::clientKeyFrom(testKeyManager()));
        connections_.push_back(connection);
        auto connecting = startOn(runtime, connection->connect(5));
        peer.accept();
        EXPECT_TRUE(peer.readMessage());
        peer.send(adb::ADBMessage{adb::A_CNXN, 0x01000001, maxData, {}});
        awaitFuture(connecting);
        return connection;
    }

    template <class T>
    T run(asio::awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto future = startOn(runtime, std::move(work));
        return awaitFuture(future, limit);
    }

    // The client and the boxes run on threads of their own, as they would in separate processes.
    platform::Runtime boxRuntime;
    platform::Runtime runtime;

private:
    std::vector<std::shared_ptr<adb::ADBConnection>> connections_;
    std::vector<std::shared_ptr<tvbox::Box>> boxes_;
};

}  // namespace kestro::testing
