#pragma once

#include "tvbox/config.h"

#include "adb/message.h"
#include "platform/oneshot.h"
#include "platform/tasks.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::tvbox {

class Box;
class ReceiveBuffers;
class SyncSession;

// One client's TCP connection to a box: the handshake, the streams and their services. Lives on
// the box's executor; every method must be called there.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Box> box, asio::ip::tcp::socket socket, uint64_t id);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start();
    // Closes the socket and abandons every stream; idempotent.
    void close(std::string_view reason);
    // Ends the connection as a device going away does: every stream is abandoned and nothing more
    // is read or queued, but what is already queued still goes out before the socket closes.
    void drop(std::string reason);
    bool isClosed() const { return closed_; }
    uint64_t id() const { return id_; }

    // One event of this connection (adds "conn").
    void note(nlohmann::json event);

private:
    struct Stream;
    enum class Phase { waitingForConnect, authenticating, stalled, denied, online };

    static asio::awaitable<void> readLoop(std::shared_ptr<Connection> self);
    static asio::awaitable<void> writeLoop(std::shared_ptr<Connection> self);
    static asio::awaitable<void> promptLater(std::shared_ptr<Connection> self, std::string keyText, double seconds);
    // Installs a streamed package once all of it has arrived, answers the verdict and closes.
    static asio::awaitable<void> finishInstall(std::shared_ptr<Connection> self, std::shared_ptr<Stream> stream);
    static asio::awaitable<void> runShell(std::shared_ptr<Connection> self, std::shared_ptr<Stream> stream,
                                          std::string command);

    asio::awaitable<bool> fill(size_t needed);
    void wakeWhenArrived(size_t missing);
    asio::awaitable<void> waitForDrain();
    uint32_t receiveLimit() const;
    bool checksumNeeded(const adb::MessageHeader& header) const;
    void startPayloadSum(const adb::MessageHeader& header);
    void sumArrivedPayload();
    bool checksumAcceptable(const adb::MessageHeader& header, std::span<const uint8_t> payload);
    void protocolError(std::string message);

    void handle(const adb::MessageHeader& header, std::span<const uint8_t> payload);
    void onConnect(const adb::MessageHeader& header, std::span<const uint8_t> payload);
    void onAuth(const adb::MessageHeader& header, std::span<const uint8_t> payload);
    void onOpen(const adb::MessageHeader& header, std::span<const uint8_t> payload);
    void onWrite(const adb::MessageHeader& header, std::span<const uint8_t> payload);
    void onOkay(const adb::MessageHeader& header);
    void onClose(const adb::MessageHeader& header);
    void acknowledge(Stream& stream);
    void feedSync(const std::shared_ptr<Stream>& stream, std::span<const uint8_t> payload);
    void resumeSync(const std::shared_ptr<Stream>& stream);

    void sendToken();
    void sendConnect();
    void send(uint32_t command, uint32_t arg0, uint32_t arg1, std::span<const uint8_t> payload,
              std::optional<FaultMoment> moment = std::nullopt);
    void flushNow();

    asio::awaitable<void> writeToStream(std::shared_ptr<Stream> stream, std::string data);
    asio::awaitable<void> writeShellOutput(std::shared_ptr<Stream> stream, uint8_t kind, std::string text);
    void feedShellInput(const std::shared_ptr<Stream>& stream, std::span<const uint8_t> payload);
    void pump(const std::shared_ptr<Stream>& stream);
    void abandon(Stream& stream);
    void closeAllStreams();

    std::shared_ptr<Box> box_;
    asio::ip::tcp::socket socket_;
    const uint64_t id_;
    std::string peer_;
    const BoxConfig config_;  // as the box was set up when the connection came in
    bool closed_ = false;
    bool dropping_ = false;
    std::string dropReason_;

    Phase phase_ = Phase::waitingForConnect;
    uint32_t clientVersion_ = 0;
    uint32_t maxData_;
    std::array<uint8_t, 20> token_{};
    bool tokenValid_ = false;
    bool promptPending_ = false;

    // Received bytes: [begin_, end_) of the current receive buffer are not yet consumed. Messages
    // are handled in place, so a payload is never copied on its way to the service that takes it.
    std::shared_ptr<ReceiveBuffers> receive_;
    size_t begin_ = 0;
    size_t end_ = 0;
    uint64_t received_ = 0;
    int receiveLowWater_ = 1;  // the socket's SO_RCVLOWAT
    // The byte sum of the payload being received, as far as it has arrived.
    struct PayloadSum {
        bool active = false;
        size_t length = 0;
        size_t summed = 0;
        uint32_t sum = 0;
    } payloadSum_;

    std::deque<std::vector<uint8_t>> outQueue_;
    size_t queuedBytes_ = 0;
    asio::steady_timer writeSignal_;  // cancelled to wake the writer
    bool writerIdle_ = false;         // the writer waits for work, so nothing is being written
    asio::steady_timer drainSignal_;  // cancelled to wake a reader held back by a full queue

    std::map<uint32_t, std::shared_ptr<Stream>> streams_;  // by the box's local id
    std::shared_ptr<Stream> syncInput_;  // the sync stream whose WRTE the read loop hands over next
    uint32_t nextLocalId_ = 1;

    bool badMagicFired_ = false;
    bool badChecksumFired_ = false;
    bool oversizeFired_ = false;
    bool stallNoted_ = false;
};

}  // namespace kestro::tvbox
