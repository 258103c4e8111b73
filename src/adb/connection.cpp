#include "adb/connection.h"

#include "adb/deadline.h"
#include "adb/stream.h"
#include "adb/tcp_transport.h"
#include "platform/durations.h"
#include "platform/notification_center.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <charconv>
#include <stdexcept>

namespace kestro::adb {

const std::string ADBConnection::didDisconnectNotification = "ADBConnectionDidDisconnect";

namespace {
// Splits "ADDR:PORT" (or "[v6]:PORT"); a text without a port uses the default.
std::pair<std::string, uint16_t> splitHostPort(const std::string& host) {
    std::string address = host;
    uint16_t port = ADBConnection::kDefaultPort;
    auto colon = host.rfind(':');
    bool bracketed = !host.empty() && host.front() == '[';
    if (colon != std::string::npos && (bracketed || host.find(':') == colon)) {
        unsigned value = 0;
        const char* first = host.data() + colon + 1;
        const char* last = host.data() + host.size();
        auto [end, ec] = std::from_chars(first, last, value);
        if (ec == std::errc() && end == last && first != last && value > 0 && value <= 65535) {
            address = host.substr(0, colon);
            port = static_cast<uint16_t>(value);
        }
    }
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
    return {address, port};
}

bool onThreadOf(const asio::any_io_executor& executor) {
    if (auto* io = executor.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
    return true;
}

ADBError closedError() { return ADBError::connectionFailed(texts::kConnectionClosed); }
}  // namespace

std::shared_ptr<ADBConnection> ADBConnection::create(asio::any_io_executor executor, std::string host,
                                                     std::shared_ptr<ClientKey> key) {
    if (!key) throw std::invalid_argument("a connection needs a client key");
    return std::shared_ptr<ADBConnection>(new ADBConnection(std::move(executor), std::move(host), std::move(key)));
}

std::shared_ptr<ADBConnection> ADBConnection::createOver(asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                                                         std::string name, std::shared_ptr<ClientKey> key) {
    auto connection = create(std::move(executor), std::move(name), std::move(key));
    connection->transport_ = std::move(transport);
    return connection;
}

ADBConnection::ADBConnection(asio::any_io_executor executor, std::string host, std::shared_ptr<ClientKey> key)
    : host_(std::move(host)), executor_(executor), key_(std::move(key)), tasks_(executor), work_(executor) {
    std::tie(address_, port_) = splitHostPort(host_);
}

ADBConnection::~ADBConnection() {
    // Dropping a connection sends no ADB message, but its channel must not outlive it.
    if (transport_) asio::post(executor_, [transport = transport_] { transport->close(); });
}

std::optional<std::string> ADBConnection::deviceModel() const {
    std::lock_guard lock(lock_);
    return deviceModel_;
}

bool ADBConnection::isConnected() const {
    std::lock_guard lock(lock_);
    return isConnected_;
}

// ---- connect ---------------------------------------------------------------------------------

asio::awaitable<void> ADBConnection::connect(double handshakeTimeout) {
    auto self = shared_from_this();
    if (closed_) throw ADBError::notConnected();
    std::weak_ptr<ADBConnection> weak = self;

    // (Arguments of a co_await are built as named locals: g++ 12 destroys lambda temporaries
    // inside co_await operands twice.)
    if (!transport_) {
        auto tcp = TcpTransport::create(executor_);
        transport_ = tcp;
        std::function<void()> giveUp = [tcp] { tcp->close(); };
        std::function<asio::awaitable<void>()> reach = [tcp, address = address_, port = port_]() {
            return tcp->connect(address, port);
        };
        try {
            co_await withTimeout<void>(platform::durations().tcpReady, std::move(giveUp), std::move(reach));
        } catch (...) {
            disconnect();
            throw;
        }
    }

    std::function<void()> abandon = [weak] {
        if (auto connection = weak.lock()) connection->disconnect();
    };
    std::function<asio::awaitable<void>()> handshake = [self]() { return self->performHandshake(); };
    try {
        co_await withTimeout<void>(handshakeTimeout, std::move(abandon), std::move(handshake));
    } catch (const ADBError& error) {
        disconnect();
        if (error.kind() == ADBError::Kind::timeout) throw ADBError::authTimeout();
        throw;
    } catch (...) {
        disconnect();
        throw;
    }

    // The device may have gone between its CNXN and now, or somebody may have asked for the end:
    // a connection that is already torn down is not reported as connected.
    {
        std::lock_guard lock(lock_);
        if (!closed_ && !disconnectRequested_) isConnected_ = true;
    }
    if (!isConnected()) {
        disconnect();
        throw teardownError_.value_or(closedError());
    }
    established_ = true;
    messageWatchdog_ = platform::Watchdog::create(executor_, platform::durations().messageRest, [weak] {
        if (auto connection = weak.lock()) connection->fail(ADBError::timeout());
    });
    tasks_.spawn(dispatchLoop());
}

// ---- reading ---------------------------------------------------------------------------------

// A box may stay quiet between messages for as long as it likes, but once connected, a message
// that has begun must arrive whole within its deadline. Otherwise a box that announces a large
// payload and sends a byte a second would hold the connection for months, looking connected while
// nothing gets through.
asio::awaitable<ADBMessage> ADBConnection::readMessage() {
    for (;;) {
        if (auto message = decoder_.next()) co_return std::move(*message);
        bool begun = decoder_.isMidMessage();
        auto space = decoder_.buffer();
        size_t count = co_await transport_->receive(space);
        if (count == 0) throw closedError();
        decoder_.commit(count);
        if (!messageWatchdog_) continue;
        // The countdown starts with a message's first byte and is not extended by later ones.
        if (!decoder_.isMidMessage()) messageWatchdog_->disarm();
        else if (!begun) messageWatchdog_->arm();
    }
}

asio::awaitable<void> ADBConnection::dispatchLoop() {
    auto self = shared_from_this();
    try {
        for (;;) {
            ADBMessage message = co_await readMessage();
            co_await dispatch(std::move(message));
        }
    } catch (const ADBError& error) {
        teardown(error);
    } catch (...) {
        teardown(closedError());
    }
}

// A message for a stream names both ends: arg0 the device's id, arg1 ours. Once the device has
// answered an OPEN, a WRTE, OKAY or CLSE that names our stream with another device id is not the
// device's word on that stream (a confused device, or one that mixes streams up) and is ignored:
// accepted, it would put one stream's data into another's reader.
asio::awaitable<void> ADBConnection::dispatch(ADBMessage message) {
    auto streamOf = [this](const ADBMessage& m) -> std::map<uint32_t, std::shared_ptr<ADBStream>>::iterator {
        auto it = streams_.find(m.arg1);
        if (it == streams_.end() || pendingOpen_.contains(m.arg1) || it->second->remoteId != m.arg0) return streams_.end();
        return it;
    };
    switch (message.command) {
        case A_CLSE: {
            // A refused OPEN is answered with a CLSE whose device id is 0: there is no stream yet.
            if (auto open = pendingOpen_.extract(message.arg1)) {
                open.mapped()->failWith(ADBError::streamFailed(texts::kOpenRefused));
            } else if (auto it = streamOf(message); it != streams_.end()) {
                auto stream = it->second;
                streams_.erase(it);
                stream->closeStream();
            }
            break;
        }
        case A_WRTE: {
            auto it = streamOf(message);
            // A WRTE for a stream that is not ours, or no longer ours, still gets its OKAY below,
            // but one that names an open stream with another device id is dropped unanswered.
            if (it == streams_.end() && streams_.contains(message.arg1)) break;
            if (it != streams_.end() && !it->second->deliver(std::move(message.data))) {
                // The stream gave up on a device that sends faster than anybody reads: the device
                // is told, and what it sends for the stream from now on is dropped.
                auto stream = it->second;
                streams_.erase(it);
                co_await sendFrame(A_CLSE, stream->localId, stream->remoteId, {});
            }
            // Acknowledged at once, whether or not anybody reads, so the device is never held back by
            // a slow reader. The next message is read only once the OKAY is on its way: a box that
            // floods WRTEs and never reads what we send is then held back by TCP, instead of growing
            // a queue of unsent OKAYs here.
            co_await sendFrame(A_OKAY, message.arg1, message.arg0, {});
            break;
        }
        case A_OKAY: {
            if (auto open = pendingOpen_.extract(message.arg1)) {
                // The device's id is the stream's from now on, before anything else is read: the
                // device may send data right behind this OKAY.
                if (auto it = streams_.find(message.arg1); it != streams_.end()) it->second->remoteId = message.arg0;
                open.mapped()->succeed(message.arg0);
            } else if (auto it = streamOf(message); it != streams_.end()) {
                it->second->ackReceived();
            }
            break;
        }
        default: break;
    }
}

// ---- sending -----------------------------------------------------------------------------------

asio::awaitable<void> ADBConnection::sendFrame(uint32_t command, uint32_t arg0, uint32_t arg1,
                                               std::span<const uint8_t> payload, std::shared_ptr<const void> keepAlive,
                                               std::optional<uint32_t> payloadSum) {
    if (!transport_) throw ADBError::notConnected();
    struct Frame {
        std::array<uint8_t, kHeaderSize> header;
        std::shared_ptr<const void> payloadOwner;
    };
    auto frame = std::make_shared<Frame>(Frame{encodeHeader(command, arg0, arg1, payload, payloadSum), std::move(keepAlive)});
    std::vector<asio::const_buffer> buffers{asio::buffer(frame->header)};
    if (!payload.empty()) buffers.push_back(asio::buffer(payload.data(), payload.size()));
    auto transport = transport_;
    co_await transport->send(std::move(buffers), std::move(frame));
}

asio::awaitable<void> ADBConnection::sendMessage(ADBMessage message) {
    auto owned = std::make_shared<ADBMessage>(std::move(message));
    co_await sendFrame(owned->command, owned->arg0, owned->arg1, owned->data, owned);
}

// ---- teardown ----------------------------------------------------------------------------------

void ADBConnection::disconnect() {
    {
        std::lock_guard lock(lock_);
        isConnected_ = false;
        disconnectRequested_ = true;
    }
    if (!onThreadOf(executor_)) {
        asio::post(executor_, [self = shared_from_this()] { self->teardown(closedError()); });
        return;
    }
    teardown(closedError());
}

void ADBConnection::fail(const ADBError& error) { teardown(error); }

asio::awaitable<void> ADBConnection::close() {
    auto self = shared_from_this();
    disconnect();
    work_.cancelAll();
    co_await tasks_.join();
    co_await work_.join();
}

void ADBConnection::teardown(const ADBError& error) {
    if (closed_) return;
    closed_ = true;
    teardownError_ = error;
    if (messageWatchdog_) messageWatchdog_->stop();
    {
        std::lock_guard lock(lock_);
        isConnected_ = false;
    }
    auto opens = std::move(pendingOpen_);
    auto streams = std::move(streams_);
    pendingOpen_.clear();
    streams_.clear();
    // Torn down (and announced) before the channel closes, so the box never sees a closed socket
    // from a connection that still reports itself connected.
    auto failure = std::make_exception_ptr(error);
    for (auto& [id, open] : opens) open->fail(failure);
    for (auto& [id, stream] : streams) stream->closeStream();
    if (established_) platform::NotificationCenter::defaultCenter().post(didDisconnectNotification, this);
    if (transport_) transport_->close();
    tasks_.cancelAll();
}

void ADBConnection::removeStream(uint32_t localId) { streams_.erase(localId); }

// ---- streams -----------------------------------------------------------------------------------

asio::awaitable<std::shared_ptr<ADBStream>> ADBConnection::open(std::string service) {
    auto self = shared_from_this();
    if (closed_ || !transport_ || !established_) throw ADBError::notConnected();
    // The service name and its terminating zero are the OPEN's payload, which must fit the device.
    if (service.size() + 1 > peerMaxData_) throw ADBError::streamFailed(texts::kRequestTooLong);
    uint32_t localId = nextLocalId_++;
    auto stream = std::make_shared<ADBStream>(localId, weak_from_this());
    streams_[localId] = stream;
    std::weak_ptr<ADBConnection> weak = self;
    try {
        std::function<void()> giveUp = [weak, localId] {
            auto connection = weak.lock();
            if (!connection) return;
            if (auto open = connection->pendingOpen_.extract(localId)) open.mapped()->failWith(ADBError::timeout());
        };
        std::function<asio::awaitable<uint32_t>()> request = [self, localId, service]() {
            return self->requestOpen(localId, service);
        };
        uint32_t remoteId = co_await withTimeout<uint32_t>(platform::durations().openStream, std::move(giveUp),
                                                           std::move(request));
        stream->remoteId = remoteId;
        co_return stream;
    } catch (...) {
        streams_.erase(localId);
        throw;
    }
}

asio::awaitable<uint32_t> ADBConnection::requestOpen(uint32_t localId, std::string service) {
    auto answer = platform::OneShot<uint32_t>::make();
    pendingOpen_[localId] = answer;
    // The open is registered before its OPEN goes out, so the answer always finds it.
    tasks_.spawn(sendOpen(localId, std::move(service)));
    co_return co_await answer->wait();
}

asio::awaitable<void> ADBConnection::sendOpen(uint32_t localId, std::string service) {
    auto self = shared_from_this();
    try {
        ADBMessage open{A_OPEN, localId, 0, adbCString(service)};
        co_await sendMessage(std::move(open));
    } catch (...) {
        if (auto open = pendingOpen_.extract(localId)) open.mapped()->fail(std::current_exception());
    }
}

// ---- work of the connection ----------------------------------------------------------------------

void ADBConnection::spawn(asio::awaitable<void> work) { work_.spawn(std::move(work)); }

asio::awaitable<void> ADBConnection::waitForSpawnedWork(double seconds) {
    auto self = shared_from_this();
    std::function<asio::awaitable<void>()> joinWork = [self]() { return self->work_.join(); };
    try {
        co_await withTimeout<void>(seconds, nullptr, std::move(joinWork));
    } catch (const ADBError&) {
        // Out of time: what is still running goes on, or ends with the connection.
    }
}

}  // namespace kestro::adb
