// One connection's transport and handshake: receiving and checking messages, the CNXN and AUTH
// exchange, and the writer. Streams and their services are in connection_streams.cpp.

#include "tvbox/connection.h"

#include "tvbox/auth.h"
#include "tvbox/box.h"
#include "tvbox/connection_stream.h"
#include "tvbox/receive_buffers.h"

#include "adb/error.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace kestro::tvbox {

namespace {

constexpr uint32_t kBoxVersion = 0x01000001;
// Clients at this version or above may leave the checksum at 0, and get 0 from the box.
constexpr uint32_t kSkipChecksumVersion = 0x01000001;
// A client that sends faster than it reads is held back once this much waits to go out.
constexpr size_t kMaxQueuedBytes = 8u << 20;
// The most queued messages flushNow() hands to one system call.
constexpr size_t kMaxFlushPieces = 16;
// A current device's largest payload; the box never announces more.
constexpr uint32_t kLargestPayload = 1024 * 1024;
// What a message must still be missing for the box to sleep until all of it is there.
constexpr size_t kLargeRemainder = 64 * 1024;

constexpr auto awaitConnectionAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

void put32(uint8_t* out, uint32_t value) {
    for (int b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(value >> (8 * b));
}

}  // namespace

Connection::Connection(std::shared_ptr<Box> box, asio::ip::tcp::socket socket, uint64_t id)
    : box_(std::move(box)),
      socket_(std::move(socket)),
      id_(id),
      config_(box_->config()),
      maxData_(std::min(config_.maxPayload, kLargestPayload)),
      writeSignal_(socket_.get_executor()),
      drainSignal_(socket_.get_executor()) {
    std::error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) peer_ = remote.address().to_string() + ":" + std::to_string(remote.port());
    // Room for two of the largest messages, so that a message that arrives behind another rarely
    // needs to be moved to the front before it can be read whole.
    receive_ = ReceiveBuffers::create(socket_.get_executor(), box_->files_,
                                      std::max<size_t>(256 * 1024, 2 * (adb::kHeaderSize + maxData_)));
}

Connection::~Connection() = default;

void Connection::note(nlohmann::json event) {
    event["conn"] = id_;
    box_->record(std::move(event));
}

void Connection::start() {
    note({{"event", "connection"}, {"peer", peer_}});
    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), readLoop(self), asio::detached);
    asio::co_spawn(socket_.get_executor(), writeLoop(self), asio::detached);
}

void Connection::close(std::string_view reason) {
    if (closed_) return;
    closed_ = true;
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    writeSignal_.cancel();
    drainSignal_.cancel();
    receive_->close();
    closeAllStreams();
    box_->forget(id_);
    note({{"event", "disconnect"}, {"reason", std::string(reason)}});
}

void Connection::drop(std::string reason) {
    if (closed_ || dropping_) return;
    closeAllStreams();
    if (outQueue_.empty()) return close(reason);
    dropping_ = true;
    dropReason_ = std::move(reason);
    writeSignal_.cancel();
}

// ---- receiving ----

asio::awaitable<void> Connection::readLoop(std::shared_ptr<Connection> self) {
    std::string reason = "closed by the client";
    try {
        while (!self->closed_) {
            if (!co_await self->fill(adb::kHeaderSize)) break;
            adb::MessageHeader header;
            try {
                header = adb::parseHeader(
                    std::span<const uint8_t>(self->receive_->current().data() + self->begin_, adb::kHeaderSize),
                    self->receiveLimit());
            } catch (const adb::ADBError& e) {
                self->protocolError(e.text());
                break;
            }
            const size_t total = adb::kHeaderSize + header.length;
            self->startPayloadSum(header);
            if (!co_await self->fill(total)) break;
            std::span<const uint8_t> payload(self->receive_->current().data() + self->begin_ + adb::kHeaderSize,
                                             header.length);
            if (!self->checksumAcceptable(header, payload)) {
                self->protocolError(adb::texts::kBadChecksum);
                break;
            }
            if (self->queuedBytes_ > kMaxQueuedBytes) co_await self->waitForDrain();
            if (self->closed_) break;
            self->handle(header, payload);
            self->flushNow();
            if (auto stream = std::exchange(self->syncInput_, nullptr)) self->feedSync(stream, payload);
            self->begin_ += total;
            if (self->receive_->currentLent()) {
                // A file writer holds this buffer: go on in another, with what follows the message.
                const auto& lent = self->receive_->current();
                if (!co_await self->receive_->switchBuffer(
                        std::span<const uint8_t>(lent.data() + self->begin_, self->end_ - self->begin_))) {
                    break;
                }
                self->end_ -= self->begin_;
                self->begin_ = 0;
            } else if (self->begin_ == self->end_) {
                self->begin_ = self->end_ = 0;
            }
        }
    } catch (const std::exception& e) {
        reason = e.what();
    }
    self->close(reason);
}

asio::awaitable<bool> Connection::fill(size_t needed) {
    while (end_ - begin_ < needed) {
        if (closed_) co_return false;
        ReceiveBytes& buffer = receive_->current();
        if (buffer.size() - begin_ < needed) {
            std::memmove(buffer.data(), buffer.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
            if (buffer.size() < needed) buffer.resize(needed);
        }
        wakeWhenArrived(needed - (end_ - begin_));
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data() + end_, buffer.size() - end_),
                                                        awaitConnectionAsTuple);
        if (ec) {
            if (ec != asio::error::eof && ec != asio::error::operation_aborted) close("receive failed: " + ec.message());
            co_return false;
        }
        end_ += n;
        received_ += n;
        sumArrivedPayload();
        if (config_.faults.closeAfterBytes && received_ >= *config_.faults.closeAfterBytes) {
            note({{"event", "fault"}, {"name", "close-after"}, {"bytes", received_}});
            close("fault: close after " + std::to_string(*config_.faults.closeAfterBytes) + " bytes");
            co_return false;
        }
    }
    co_return true;
}

// A large payload arrives in many pieces; waking for each costs the box a turn through its
// executor and the sender the wakeup. With the socket's low-water mark at the bytes the message
// still needs, the box wakes once they are all there (or the client closes). Small needs keep the
// mark at one byte, so that a short message is never held back waiting for more.
void Connection::wakeWhenArrived(size_t missing) {
    const int mark = missing >= kLargeRemainder ? static_cast<int>(missing) : 1;
    if (mark == receiveLowWater_) return;
    if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0) {
        receiveLowWater_ = mark;
    }
}

asio::awaitable<void> Connection::waitForDrain() {
    while (!closed_ && queuedBytes_ > kMaxQueuedBytes) {
        drainSignal_.expires_at(asio::steady_timer::time_point::max());
        co_await drainSignal_.async_wait(awaitConnectionAsTuple);
    }
}

uint32_t Connection::receiveLimit() const {
    // Until the client has said what it can take, the box's own limit applies.
    return phase_ == Phase::waitingForConnect ? config_.maxPayload : maxData_;
}

bool Connection::checksumNeeded(const adb::MessageHeader& header) const {
    if (!config_.strictChecksum) return false;
    uint32_t version = header.command == adb::A_CNXN ? header.arg0 : clientVersion_;
    return !(version >= kSkipChecksumVersion && header.checksum == 0);
}

// The byte sum of a large payload is added up piece by piece as the pieces arrive, so that by the
// time the last one is in, little is left to sum: the OKAY for a WRTE goes out that much sooner.
void Connection::startPayloadSum(const adb::MessageHeader& header) {
    payloadSum_.active = checksumNeeded(header);
    payloadSum_.length = header.length;
    payloadSum_.summed = 0;
    payloadSum_.sum = 0;
    sumArrivedPayload();
}

void Connection::sumArrivedPayload() {
    if (!payloadSum_.active || end_ - begin_ <= adb::kHeaderSize) return;
    const size_t arrived = std::min(payloadSum_.length, end_ - begin_ - adb::kHeaderSize);
    if (arrived <= payloadSum_.summed) return;
    const uint8_t* payload = receive_->current().data() + begin_ + adb::kHeaderSize;
    payloadSum_.sum += adb::checksum(std::span(payload + payloadSum_.summed, arrived - payloadSum_.summed));
    payloadSum_.summed = arrived;
}

bool Connection::checksumAcceptable(const adb::MessageHeader& header, std::span<const uint8_t> payload) {
    if (!checksumNeeded(header)) return true;
    sumArrivedPayload();
    const bool summed = payloadSum_.active && payloadSum_.summed == payload.size();
    const uint32_t sum = summed ? payloadSum_.sum : adb::checksum(payload);
    payloadSum_.active = false;
    return sum == header.checksum;
}

void Connection::protocolError(std::string message) {
    note({{"event", "protocol_error"}, {"message", message}});
    close(message);
}

void Connection::handle(const adb::MessageHeader& header, std::span<const uint8_t> payload) {
    if (dropping_) return;
    if (header.command == adb::A_CNXN) return onConnect(header, payload);
    switch (phase_) {
        case Phase::waitingForConnect:
        case Phase::stalled:
        case Phase::denied:
            return;
        case Phase::authenticating:
            if (header.command == adb::A_AUTH) onAuth(header, payload);
            return;
        case Phase::online:
            break;
    }
    switch (header.command) {
        case adb::A_OPEN: return onOpen(header, payload);
        case adb::A_WRTE: return onWrite(header, payload);
        case adb::A_OKAY: return onOkay(header);
        case adb::A_CLSE: return onClose(header);
        default: return;
    }
}

// ---- handshake ----

void Connection::onConnect(const adb::MessageHeader& header, std::span<const uint8_t> payload) {
    // A second CNXN starts the session over, as on a device: the old streams go away.
    closeAllStreams();
    clientVersion_ = header.arg0;
    // The smaller of both maxima, and never more than a current device takes.
    maxData_ = std::min(header.arg1 == 0 ? config_.maxPayload : std::min(header.arg1, config_.maxPayload),
                        kLargestPayload);
    tokenValid_ = false;
    promptPending_ = false;
    note({{"event", "cnxn"}, {"version", header.arg0}, {"maxdata", header.arg1}, {"banner", cStringOf(payload)}});
    if (config_.faults.noHandshake) {
        phase_ = Phase::stalled;
        note({{"event", "fault"}, {"name", "no-handshake"}});
        return;
    }
    if (box_->config().auth == AuthPolicy::off) {
        note({{"event", "auth"}, {"result", "off"}});
        sendConnect();
        return;
    }
    phase_ = Phase::authenticating;
    sendToken();
}

void Connection::sendToken() {
    token_ = makeAuthToken();
    tokenValid_ = true;
    send(adb::A_AUTH, adb::kAuthToken, 0, token_, FaultMoment::authToken);
}

void Connection::sendConnect() {
    std::string banner = "device::ro.product.name=" + config_.productName + ";ro.product.model=" + config_.model +
                         ";ro.product.device=" + config_.productDevice + ";features=";
    std::vector<std::string> features;
    if (config_.features.cmd) features.emplace_back("cmd");
    if (config_.features.cmd && config_.features.abbExec) features.emplace_back("abb_exec");
    if (!config_.faults.noShellV2) features.emplace_back("shell_v2");
    for (size_t i = 0; i < features.size(); ++i) banner += (i > 0 ? "," : "") + features[i];
    phase_ = Phase::online;
    tokenValid_ = false;
    // A current device sends its banner without a closing zero byte: the last feature would
    // otherwise carry it, and clients would not know it.
    send(adb::A_CNXN, kBoxVersion, maxData_, std::span(reinterpret_cast<const uint8_t*>(banner.data()), banner.size()),
         FaultMoment::connect);
    note({{"event", "online"}, {"version", clientVersion_}, {"maxdata", maxData_}});
}

void Connection::onAuth(const adb::MessageHeader& header, std::span<const uint8_t> payload) {
    if (header.arg0 == adb::kAuthSignature) {
        if (!tokenValid_) return;
        for (const auto& trusted : box_->trustedKeys()) {
            if (trusted.key->verifies(token_, payload)) {
                note({{"event", "auth"}, {"result", "trusted"}, {"fingerprint", keyFingerprint(trusted.text)}});
                sendConnect();
                return;
            }
        }
        // Each signature is checked against one token only; the next attempt gets a new one.
        note({{"event", "auth"}, {"result", "bad_signature"}});
        sendToken();
        return;
    }
    if (header.arg0 != adb::kAuthPublicKey) return;

    std::string text = cStringOf(payload);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!AndroidPublicKey::fromText(text)) {
        note({{"event", "auth"}, {"result", "bad_key"}});
        return;
    }
    const std::string fingerprint = keyFingerprint(text);
    switch (box_->config().auth) {
        case AuthPolicy::accept:
            box_->trustKey(text);
            note({{"event", "auth"}, {"result", "accepted"}, {"fingerprint", fingerprint}});
            sendConnect();
            return;
        case AuthPolicy::prompt:
            if (promptPending_) return;
            promptPending_ = true;
            note({{"event", "auth"}, {"result", "prompt"}, {"fingerprint", fingerprint},
                  {"delaySeconds", config_.promptDelaySeconds}});
            asio::co_spawn(socket_.get_executor(), promptLater(shared_from_this(), text, config_.promptDelaySeconds),
                           asio::detached);
            return;
        case AuthPolicy::deny:
            // A refusing device says nothing more and leaves the connection open.
            phase_ = Phase::denied;
            note({{"event", "auth"}, {"result", "denied"}, {"fingerprint", fingerprint}});
            return;
        case AuthPolicy::off:
            sendConnect();
            return;
    }
}

asio::awaitable<void> Connection::promptLater(std::shared_ptr<Connection> self, std::string keyText, double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor, platform::toNanoseconds(seconds));
    co_await timer.async_wait(awaitConnectionAsTuple);
    if (self->closed_ || self->phase_ != Phase::authenticating || !self->promptPending_) co_return;
    self->promptPending_ = false;
    self->box_->trustKey(keyText);
    self->note({{"event", "auth"}, {"result", "allowed"}, {"fingerprint", keyFingerprint(keyText)}});
    self->sendConnect();
}

// ---- sending ----

void Connection::send(uint32_t command, uint32_t arg0, uint32_t arg1, std::span<const uint8_t> payload,
                      std::optional<FaultMoment> moment) {
    if (closed_ || dropping_) return;
    uint32_t length = static_cast<uint32_t>(payload.size());
    uint32_t sum = clientVersion_ < kSkipChecksumVersion ? adb::checksum(payload) : 0;
    uint32_t magic = command ^ 0xFFFFFFFFu;
    if (moment) {
        const Faults& faults = config_.faults;
        auto fires = [&](const std::optional<FaultMoment>& fault, bool& fired, const char* name) {
            if (fired || fault != moment) return false;
            fired = true;
            note({{"event", "fault"}, {"name", name}, {"moment", toString(*moment)}});
            return true;
        };
        if (fires(faults.badMagic, badMagicFired_, "bad-magic")) magic ^= 0x00FF0000u;
        if (fires(faults.badChecksum, badChecksumFired_, "bad-checksum")) sum = adb::checksum(payload) + 1;
        if (fires(faults.oversizedLength, oversizeFired_, "oversize")) length = adb::kMaxReceivedPayload + 1;
    }
    std::vector<uint8_t> message(adb::kHeaderSize + payload.size());
    put32(message.data(), command);
    put32(message.data() + 4, arg0);
    put32(message.data() + 8, arg1);
    put32(message.data() + 12, length);
    put32(message.data() + 16, sum);
    put32(message.data() + 20, magic);
    if (!payload.empty()) std::memcpy(message.data() + adb::kHeaderSize, payload.data(), payload.size());
    queuedBytes_ += message.size();
    outQueue_.push_back(std::move(message));
    writeSignal_.cancel();
}

// What a message's handler queued (above all the OKAY a client waits for before its next WRTE)
// goes out at once when the writer is idle, without a turn through it; the handler has recorded
// its events by then, as a client that reads an answer may look at them. What does not fit into
// the socket now is left to the writer, which also meets any error.
void Connection::flushNow() {
    if (!writerIdle_ || outQueue_.empty() || closed_ || dropping_) return;
    std::array<iovec, kMaxFlushPieces> pieces{};
    const size_t count = std::min(outQueue_.size(), pieces.size());
    for (size_t i = 0; i < count; ++i) pieces[i] = {outQueue_[i].data(), outQueue_[i].size()};
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent <= 0) return;
    auto left = static_cast<size_t>(sent);
    while (!outQueue_.empty() && left >= outQueue_.front().size()) {
        left -= outQueue_.front().size();
        queuedBytes_ -= outQueue_.front().size();
        outQueue_.pop_front();
    }
    if (left > 0) {
        auto& front = outQueue_.front();
        front.erase(front.begin(), front.begin() + static_cast<ptrdiff_t>(left));
        queuedBytes_ -= left;
    }
}

asio::awaitable<void> Connection::writeLoop(std::shared_ptr<Connection> self) {
    std::vector<asio::const_buffer> buffers;
    while (!self->closed_) {
        if (self->outQueue_.empty()) {
            self->writeSignal_.expires_at(asio::steady_timer::time_point::max());
            self->writerIdle_ = true;
            co_await self->writeSignal_.async_wait(awaitConnectionAsTuple);
            self->writerIdle_ = false;
            continue;
        }
        // Everything queued goes out in one gathered write; the deque keeps the buffers in place
        // while more messages are queued behind them.
        const size_t count = std::min<size_t>(self->outQueue_.size(), 64);
        size_t bytes = 0;
        buffers.clear();
        for (size_t i = 0; i < count; ++i) {
            buffers.push_back(asio::buffer(self->outQueue_[i]));
            bytes += self->outQueue_[i].size();
        }
        auto [ec, written] = co_await asio::async_write(self->socket_, buffers, awaitConnectionAsTuple);
        if (ec) {
            self->close("send failed: " + ec.message());
            co_return;
        }
        for (size_t i = 0; i < count; ++i) self->outQueue_.pop_front();
        self->queuedBytes_ -= bytes;
        if (self->dropping_ && self->outQueue_.empty()) {
            self->close(self->dropReason_);
            co_return;
        }
        if (self->queuedBytes_ <= kMaxQueuedBytes) self->drainSignal_.cancel();
    }
}

}  // namespace kestro::tvbox
