#pragma once

// The device end of an in-memory pipe, driven by a test: a connection under test gets the other
// end, and every byte between them goes exactly where the test sends it, with no socket and no
// timer in between.

#include "adb/connection.h"
#include "adb/message_decoder.h"
#include "adb/pipe_transport.h"
#include "platform/runtime.h"

#include "scripted_peer.h"
#include "test_runtime.h"

#include <memory>
#include <string>

namespace kestro::testing {

class PipeDevice {
public:
    PipeDevice(platform::Runtime& runtime, size_t capacity = size_t{1} << 20) : runtime_(runtime) {
        std::tie(client_, end_) = adb::PipeTransport::pair(capacity);
    }

    // A connection whose channel is the client end of the pipe.
    std::shared_ptr<adb::ADBConnection> makeConnection() {
        return adb::ADBConnection::createOver(runtime_.executor(), client_, "pipe", std::make_shared<FixedClientKey>());
    }

    // Connects `connection` through a handshake that the device answers at once with its CNXN.
    void connect(const std::shared_ptr<adb::ADBConnection>& connection, uint32_t maxData = 0x100000,
                 const std::string& banner = "device::ro.product.model=Box;") {
        auto done = startOn(runtime_, connection->connect(5));
        auto hello = read();
        if (hello.command != adb::A_CNXN) throw std::runtime_error("pipe device: no CNXN from the client");
        send(adb::ADBMessage{adb::A_CNXN, 0x01000000, maxData, adb::Bytes(banner.begin(), banner.end())});
        awaitFuture(done);
    }

    adb::ADBMessage read() { return runOn(runtime_, readOn(end_, decoder_)); }
    void send(adb::ADBMessage message) { runOn(runtime_, sendOn(end_, message.encoded())); }
    void sendBytes(adb::Bytes bytes) { runOn(runtime_, sendOn(end_, std::move(bytes))); }
    // Starts a send that may have to wait for room at the client.
    std::future<void> startSend(adb::ADBMessage message) { return startOn(runtime_, sendOn(end_, message.encoded())); }
    void close() { runOn(runtime_, closeOn(end_)); }

    // Bytes the client has sent that the device has not read, and the other way round.
    size_t unreadByDevice() { return runtime_.runSync(unreceivedOf(end_)); }
    size_t unreadByClient() { return runtime_.runSync(unreceivedOf(client_)); }

private:
    static asio::awaitable<adb::ADBMessage> readOn(std::shared_ptr<adb::PipeTransport> end, adb::MessageDecoder& decoder) {
        for (;;) {
            if (auto message = decoder.next()) co_return std::move(*message);
            size_t n = co_await end->receive(decoder.buffer());
            if (n == 0) throw std::runtime_error("pipe device: the client closed the channel");
            decoder.commit(n);
        }
    }
    static asio::awaitable<void> sendOn(std::shared_ptr<adb::PipeTransport> end, adb::Bytes bytes) {
        auto owned = std::make_shared<adb::Bytes>(std::move(bytes));
        std::vector<asio::const_buffer> buffers{asio::buffer(*owned)};
        co_await end->send(std::move(buffers), owned);
    }
    static asio::awaitable<void> closeOn(std::shared_ptr<adb::PipeTransport> end) {
        end->close();
        co_return;
    }
    static asio::awaitable<size_t> unreceivedOf(std::shared_ptr<adb::PipeTransport> end) { co_return end->unreceived(); }

    platform::Runtime& runtime_;
    std::shared_ptr<adb::PipeTransport> client_;
    std::shared_ptr<adb::PipeTransport> end_;
    adb::MessageDecoder decoder_;
};

}  // namespace kestro::testing
