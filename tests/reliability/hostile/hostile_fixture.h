#pragma once

// The client against a hostile box: a scripted peer on 127.0.0.1 that sends what no honest adbd
// would. Every script must end in a defined error or a clean result, with the client's memory
// bounded, never in a crash or a hang.

#include "adb/services/install.h"
#include "adb/services/push.h"
#include "adb/services/shell.h"
#include "adb/connection.h"
#include "adb/services/collected_data.h"
#include "adb/services/sync.h"
#include "adb/stream.h"
#include "keys/key_manager.h"
#include "platform/durations.h"
#include "platform/utf8.h"
#include "platform/notification_center.h"

#include "support/client_fixture.h"
#include "support/eventually.h"
#include "support/scripted_peer.h"
#include "support/test_runtime.h"
#include "reliability/process_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace kestro::adb::hostile {
using namespace std::chrono_literals;
using testing::awaitFuture;
using testing::ScriptedPeer;
using testing::startOn;

constexpr uint32_t kBoxMaxData = 0x100000;

inline Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// What an operation of the client ended with: a value, or the user-facing text of its error.
template <class T>
std::string outcomeText(std::future<T>& future, std::chrono::seconds limit) {
    try {
        awaitFuture(future, limit);
        return "ok";
    } catch (const ADBError& e) {
        return e.errorDescription();
    } catch (const keys::ADBKeyError& e) {
        return e.errorDescription();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// Repeats one step of the box's script on a thread of its own (sending a flood, a trickle, or
// reading what the client sends) until stopped or until the client goes away, so the test thread
// stays free to act as the rest of the box and to watch the client.
class PeerSender {
public:
    using Step = std::function<bool(ScriptedPeer&)>;  // false: stop
    PeerSender(ScriptedPeer& peer, Step step)
        : thread_([this, &peer, step = std::move(step)] {
              try {
                  while (!stop_ && step(peer)) {
                  }
              } catch (const std::exception&) {
                  // The client closed the connection: the script is over.
              }
          }) {}
    ~PeerSender() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

class HostileBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Durations shortened;
        shortened.openStream = 1;
        platform::setDurationsForTesting(shortened);
        subscription = platform::NotificationCenter::defaultCenter().subscribe(
            ADBConnection::didDisconnectNotification, [this](const platform::Notification& n) {
                if (n.object == watched.load()) notifications++;
            });
    }
    void TearDown() override {
        if (connection) testing::closeOn(runtime, connection);
        platform::setDurationsForTesting({});
    }

    std::shared_ptr<ADBConnection> makeConnection(const std::string& host) {
        auto made = ADBConnection::create(runtime.executor(), host, clientKeyFrom(testing::testKeyManager()));
        watched = made.get();
        return made;
    }

    // Starts the client's connect and reads its CNXN at the box's end.
    std::future<void> beginConnect(double handshakeTimeout = 5) {
        connection = makeConnection(peer.host());
        auto connecting = startOn(runtime, connection->connect(handshakeTimeout));
        peer.accept();
        auto hello = peer.readMessage();
        EXPECT_TRUE(hello && hello->command == A_CNXN) << "the client opens with CNXN";
        return connecting;
    }

    void connect(Bytes banner = textBytes("device::ro.product.name=evil;ro.product.model=Hostile;features=")) {
        auto connecting = beginConnect();
        peer.send(ADBMessage{A_CNXN, 0x01000001, kBoxMaxData, std::move(banner)});
        awaitFuture(connecting);
    }

    // Opens a stream and accepts it from the box's id `remote`.
    std::shared_ptr<ADBStream> openStream(const std::string& service, uint32_t remote) {
        auto opening = startOn(runtime, connection->open(service));
        auto open = peer.readMessage();
        EXPECT_TRUE(open && open->command == A_OPEN);
        if (open) peer.send(ADBMessage{A_OKAY, remote, open->arg0, {}});
        return awaitFuture(opening);
    }

    // The messages the client sends within `quiet` of silence.
    std::vector<ADBMessage> drain(std::chrono::milliseconds quiet = 200ms) {
        std::vector<ADBMessage> messages;
        while (auto message = peer.readMessage(quiet)) messages.push_back(std::move(*message));
        return messages;
    }

    platform::Runtime runtime;
    ScriptedPeer peer;
    std::shared_ptr<ADBConnection> connection;
    // Disconnect notifications posted for the connection made last (posted on the network thread).
    std::atomic<int> notifications = 0;
    std::atomic<const void*> watched = nullptr;
    platform::NotificationCenter::Subscription subscription;
};

inline asio::awaitable<std::string> shellOn(std::shared_ptr<ADBConnection> c, std::string command, double timeout) {
    co_return co_await adb::shell(c, std::move(command), timeout);
}

}  // namespace kestro::adb::hostile
