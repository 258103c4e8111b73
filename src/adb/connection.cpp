#include "adb/connection.h"

#include "adb/banner.h"
#include "adb/deadline.h"
#include "adb/stream.h"
#include "platform/durations.h"
#include "platform/notification_center.h"
#include "platform/utf8.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <charconv>
#include <cstring>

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
}  // namespace

std::shared_ptr<ADBConnection> ADBConnection::create(asio::any_io_executor executor, std::string host,
                                                     std::shared_ptr<ClientKey> key) {
    return std::shared_ptr<ADBConnection>(new ADBConnection(std::move(executor), std::move(host), std::move(key)));
}

ADBConnection::ADBConnection(asio::any_io_executor executor, std::string host, std::shared_ptr<ClientKey> key)
    : host_(std::move(host)), executor_(std::move(executor)), key_(std::move(key)) {
    std::tie(address_, port_) = splitHostPort(host_);
}

ADBConnection::~ADBConnection() {
    // Dropping a connection sends no ADB message, but its socket must not outlive it.
    if (connection_) {
        asio::post(connection_->executor(), [transport = connection_] { transport->cancel(); });
    }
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
    auto transport = TcpTransport::create(executor_, address_, port_);
    connection_ = transport;
    std::weak_ptr<ADBConnection> weak = self;

    // (Arguments of a co_await are built as named locals: g++ 12 destroys lambda temporaries
    // inside co_await operands twice.)
    std::function<void()> cancelWait = [weak, transport] {
        if (auto connection = weak.lock()) connection->resolveReady(std::make_exception_ptr(ADBError::timeout()));
        transport->cancel();
    };
    std::function<asio::awaitable<void>()> waitReady = [weak, transport]() { return waitForReady(weak, transport); };
    try {
        co_await withTimeout<void>(platform::durations().tcpReady, std::move(cancelWait), std::move(waitReady));
    } catch (...) {
        disconnect();
        throw;
    }

    startPump();

    std::function<void()> abandon = [weak] {
        if (auto connection = weak.lock()) connection->disconnect();
    };
    std::function<asio::awaitable<void>()> handshake = [self]() {
        return self->handshakeOverride_ ? self->handshakeOverride_(self) : self->performHandshake();
    };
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

    {
        std::lock_guard lock(lock_);
        isConnected_ = true;
    }
    messageWatchdog_ = platform::Watchdog::create(executor_, platform::durations().messageRest, [weak] {
        if (auto connection = weak.lock()) connection->failConnection(ADBError::timeout());
    });
    dispatchTask_ = platform::spawnDetached(executor_, dispatchLoop(weak));
}

asio::awaitable<void> ADBConnection::waitForReady(std::weak_ptr<ADBConnection> weak, std::shared_ptr<TcpTransport> transport) {
    auto ready = platform::OneShot<void>::make();
    if (auto self = weak.lock()) self->readyContinuation_ = ready;
    transport->setStateHandler([weak](TcpTransport::State state, const std::string& text) {
        auto self = weak.lock();
        if (!self) return;
        switch (state) {
            case TcpTransport::State::waiting:
            case TcpTransport::State::failed:
                self->resolveReady(std::make_exception_ptr(ADBError::connectionFailed(text)));
                break;
            case TcpTransport::State::ready: self->resolveReady(nullptr); break;
            case TcpTransport::State::cancelled:
                self->resolveReady(std::make_exception_ptr(ADBError::connectionFailed(texts::connectionCancelled)));
                break;
            case TcpTransport::State::setup:
            case TcpTransport::State::preparing: break;
        }
    });
    transport->start();
    co_await ready->wait();
}

void ADBConnection::resolveReady(std::exception_ptr error) {
    auto continuation = std::exchange(readyContinuation_, nullptr);
    if (!continuation) return;
    if (error) continuation->fail(error);
    else continuation->succeed();
}

// ---- receive pump and reads --------------------------------------------------------------------

void ADBConnection::startPump() {
    if (!connection_) return;
    std::weak_ptr<ADBConnection> weak = weak_from_this();
    connection_->receive(65536, [weak](std::span<const uint8_t> data, bool endOfStream,
                                       const std::optional<std::string>& error) {
        auto self = weak.lock();
        if (!self) return;
        if (!data.empty()) self->pumpDidReceive(data);
        if (error) return self->connectionClosed(ADBError::connectionFailed(*error));
        if (endOfStream) return self->connectionClosed(ADBError::connectionFailed(texts::connectionClosed));
        self->continuePump();
    });
}

void ADBConnection::continuePump() {
    if (!connection_) return;
    // Every received WRTE costs an OKAY, whether or not a stream takes it. A box that floods WRTEs
    // and never reads what we send would grow the queue of unsent OKAYs without bound (each tiny
    // WRTE costs more memory than it brought). So the next receive waits while that queue is
    // large; TCP then holds the box back. An honest box, with one WRTE in flight per stream,
    // never comes near the limit.
    std::weak_ptr<ADBConnection> weak = weak_from_this();
    connection_->whenBacklogAtMost(kSendBacklogLimit, [weak] {
        if (auto self = weak.lock()) self->startPump();
    });
}

bool ADBConnection::takeBytes(size_t count, Bytes& out) {
    if (buffer_.size() - bufferStart_ < count) return false;
    auto first = buffer_.begin() + static_cast<ptrdiff_t>(bufferStart_);
    out.assign(first, first + static_cast<ptrdiff_t>(count));
    bufferStart_ += count;
    if (bufferStart_ == buffer_.size()) {
        buffer_.clear();
        bufferStart_ = 0;
    }
    return true;
}

void ADBConnection::pumpDidReceive(std::span<const uint8_t> data) {
    if (bufferStart_ > 0 && bufferStart_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(bufferStart_));
        bufferStart_ = 0;
    }
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    // Waiters are served strictly in order: a first waiter that needs more holds back the rest.
    while (!readWaiters_.empty()) {
        Bytes bytes;
        if (!takeBytes(readWaiters_.front().count, bytes)) break;
        auto continuation = std::move(readWaiters_.front().continuation);
        readWaiters_.erase(readWaiters_.begin());
        continuation->succeed(std::move(bytes));
    }
}

asio::awaitable<Bytes> ADBConnection::readExactly(size_t count) {
    auto self = shared_from_this();
    Bytes bytes;
    if (takeBytes(count, bytes)) co_return bytes;
    if (closed_) throw ADBError::connectionFailed(texts::connectionClosed);
    auto continuation = platform::OneShot<Bytes>::make();
    readWaiters_.push_back(ReadWaiter{count, continuation});
    co_return co_await continuation->wait();
}

asio::awaitable<ADBMessage> ADBConnection::readMessage() {
    Bytes nothingYet;
    co_return co_await readMessageFrom(std::move(nothingYet));
}

asio::awaitable<ADBMessage> ADBConnection::readMessageFrom(Bytes headerBytes) {
    Bytes rest = co_await readExactly(kHeaderSize - headerBytes.size());
    headerBytes.insert(headerBytes.end(), rest.begin(), rest.end());
    MessageHeader header = parseHeader(headerBytes);
    Bytes payload;
    if (header.length > 0) payload = co_await readExactly(header.length);
    co_return finishMessage(header, std::move(payload));
}

// ---- sending -----------------------------------------------------------------------------------

asio::awaitable<void> ADBConnection::sendFrame(uint32_t command, uint32_t arg0, uint32_t arg1,
                                               std::span<const uint8_t> payload, std::shared_ptr<const void> keepAlive) {
    if (!connection_) throw ADBError::notConnected();
    struct Frame {
        std::array<uint8_t, kHeaderSize> header;
        std::shared_ptr<const void> payloadOwner;
    };
    auto frame = std::make_shared<Frame>(Frame{encodeHeader(command, arg0, arg1, payload), std::move(keepAlive)});
    std::vector<asio::const_buffer> buffers{asio::buffer(frame->header)};
    if (!payload.empty()) buffers.push_back(asio::buffer(payload.data(), payload.size()));
    auto sent = platform::OneShot<void>::make();
    connection_->send(std::move(buffers), frame, [sent](const std::optional<std::string>& error) {
        if (error) sent->failWith(ADBError::connectionFailed(*error));
        else sent->succeed();
    });
    co_await sent->wait();
}

asio::awaitable<void> ADBConnection::sendMessage(ADBMessage message) {
    auto owned = std::make_shared<ADBMessage>(std::move(message));
    co_await sendFrame(owned->command, owned->arg0, owned->arg1, owned->data, owned);
}

void ADBConnection::sendAndForget(uint32_t command, uint32_t arg0, uint32_t arg1) {
    if (!connection_) return;
    auto frame = std::make_shared<std::array<uint8_t, kHeaderSize>>(encodeHeader(command, arg0, arg1, {}));
    connection_->send({asio::buffer(*frame)}, frame, [](const std::optional<std::string>&) {});
}

// ---- teardown ----------------------------------------------------------------------------------

void ADBConnection::disconnect() {
    if (!onThreadOf(executor_)) {
        asio::post(executor_, [self = shared_from_this()] { self->disconnect(); });
        return;
    }
    if (dispatchTask_) {
        dispatchTask_.cancel();
        dispatchTask_ = {};
    }
    failConnection(ADBError::connectionFailed(texts::connectionClosed));
}

void ADBConnection::failConnection(const ADBError& error) {
    // Torn down (and announced) before the socket closes, so the box never sees a closed socket
    // from a connection that still reports itself connected.
    connectionClosed(error);
    if (connection_) connection_->cancel();
}

void ADBConnection::connectionClosed(const ADBError& error) {
    if (cleanupDone_) return;
    cleanupDone_ = true;
    closed_ = true;
    if (messageWatchdog_) messageWatchdog_->stop();
    bool wasConnected;
    {
        std::lock_guard lock(lock_);
        wasConnected = isConnected_;
        isConnected_ = false;
    }
    auto waiters = std::move(readWaiters_);
    auto opens = std::move(pendingOpen_);
    auto streams = std::move(streams_);
    readWaiters_.clear();
    pendingOpen_.clear();
    streams_.clear();

    auto failure = std::make_exception_ptr(error);
    for (auto& waiter : waiters) waiter.continuation->fail(failure);
    for (auto& [id, open] : opens) open->fail(failure);
    for (auto& [id, stream] : streams) stream->closeStream();
    if (wasConnected) platform::NotificationCenter::defaultCenter().post(didDisconnectNotification, this);
}

// ---- handshake ---------------------------------------------------------------------------------

asio::awaitable<void> ADBConnection::performHandshake() {
    auto self = shared_from_this();
    if (!key_) key_ = defaultClientKey();
    ADBMessage hello{A_CNXN, kVersion, kMaxPayload, adbCString("host::")};
    co_await sendMessage(std::move(hello));
    bool signatureSent = false;
    bool publicKeySent = false;
    for (;;) {
        ADBMessage message = co_await readMessage();
        if (message.command == A_CNXN) {
            if (message.arg1 != 0) peerMaxData_ = message.arg1;
            parseBanner(message.data);
            co_return;
        }
        if (message.command != A_AUTH || message.arg0 != kAuthToken) continue;
        if (signatureSent && !publicKeySent) {
            ADBMessage publicKey{A_AUTH, kAuthPublicKey, 0, adbCString(key_->publicKeyText())};
            co_await sendMessage(std::move(publicKey));
            publicKeySent = true;
        } else {
            ADBMessage signature{A_AUTH, kAuthSignature, 0, key_->sign(message.data)};
            co_await sendMessage(std::move(signature));
            signatureSent = true;
        }
    }
}

std::optional<std::string> bannerModel(std::span<const uint8_t> payload) {
    if (!platform::isValidUTF8(payload)) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    constexpr std::string_view prefix = "ro.product.model=";
    for (size_t start = 0; start <= text.size();) {
        size_t end = std::min(text.find(';', start), text.size());
        std::string_view part = text.substr(start, end - start);
        if (part.substr(0, prefix.size()) == prefix) return std::string(part.substr(prefix.size()));
        start = end + 1;
    }
    return std::nullopt;
}

void ADBConnection::parseBanner(std::span<const uint8_t> payload) {
    auto model = bannerModel(payload);
    if (!model) return;
    std::lock_guard lock(lock_);
    deviceModel_ = std::move(*model);
}

// ---- dispatch and streams ----------------------------------------------------------------------

asio::awaitable<void> ADBConnection::dispatchLoop(std::weak_ptr<ADBConnection> weak) {
    auto self = weak.lock();
    if (!self) co_return;
    for (;;) {
        ADBMessage message;
        try {
            message = co_await self->readIncomingMessage();
        } catch (const ADBError& error) {
            self->connectionClosed(error);
            co_return;
        } catch (...) {
            self->connectionClosed(ADBError::connectionFailed(texts::connectionClosed));
            co_return;
        }
        self->dispatch(std::move(message));
    }
}

// A box may stay quiet between messages for as long as it likes, but a message that has begun must
// arrive whole within its deadline. Otherwise a box that announces 16 MiB and sends a byte a
// second would hold the connection for months, looking connected while nothing gets through.
asio::awaitable<ADBMessage> ADBConnection::readIncomingMessage() {
    Bytes firstByte = co_await readExactly(1);
    messageWatchdog_->arm();
    ADBMessage message = co_await readMessageFrom(std::move(firstByte));
    messageWatchdog_->disarm();
    co_return message;
}

void ADBConnection::dispatch(ADBMessage message) {
    switch (message.command) {
        case A_CLSE: {
            if (auto open = pendingOpen_.extract(message.arg1)) {
                open.mapped()->failWith(ADBError::streamFailed(texts::openRefused));
            } else if (auto stream = streams_.extract(message.arg1)) {
                stream.mapped()->closeStream();
            }
            break;
        }
        case A_WRTE: {
            auto it = streams_.find(message.arg1);
            if (it != streams_.end()) it->second->deliver(std::move(message.data));
            // Acknowledged at once, whether or not anybody reads, so the device is never held back.
            sendAndForget(A_OKAY, message.arg1, message.arg0);
            break;
        }
        case A_OKAY: {
            if (auto open = pendingOpen_.extract(message.arg1)) {
                open.mapped()->succeed(message.arg0);
            } else if (auto it = streams_.find(message.arg1); it != streams_.end()) {
                it->second->ackReceived();
            }
            break;
        }
        default: break;
    }
}

void ADBConnection::removeStream(uint32_t localId) { streams_.erase(localId); }

asio::awaitable<std::shared_ptr<ADBStream>> ADBConnection::open(std::string service) {
    auto self = shared_from_this();
    if (closed_ || !connection_) throw ADBError::notConnected();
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
    platform::spawnDetached(executor_, sendOpen(shared_from_this(), localId, std::move(service)));
    co_return co_await answer->wait();
}

asio::awaitable<void> ADBConnection::sendOpen(std::shared_ptr<ADBConnection> self, uint32_t localId, std::string service) {
    try {
        ADBMessage open{A_OPEN, localId, 0, adbCString(service)};
        co_await self->sendMessage(std::move(open));
    } catch (...) {
        if (auto open = self->pendingOpen_.extract(localId)) open.mapped()->fail(std::current_exception());
    }
}

}  // namespace kestro::adb
