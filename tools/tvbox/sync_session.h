#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kestro::tvbox {

// The box's side of one "sync:" stream. Requests arrive as a byte stream that the client cuts into
// WRTEs wherever it likes, so the session keeps its own framing state and takes bytes in any
// pieces. File data goes straight from the received bytes to the file.
class SyncSession {
public:
    struct Host {
        std::filesystem::path root;                               // the box's data folder
        std::optional<uint64_t> diskFullAfterBytes;               // a push fails beyond this size
        std::function<void(std::span<const uint8_t>)> reply;      // bytes for the client, in order
        std::function<void(nlohmann::json)> record;               // one event line
    };

    explicit SyncSession(Host host);
    // An unfinished push is abandoned: its partial file is removed and the failure recorded.
    ~SyncSession();
    SyncSession(const SyncSession&) = delete;
    SyncSession& operator=(const SyncSession&) = delete;

    // Takes the next bytes of the stream. Returns false once the session has ended (QUIT, or a
    // failure after which the service closes the stream); later bytes are ignored.
    bool feed(std::span<const uint8_t> bytes);
    bool ended() const { return ended_; }

    static constexpr uint32_t kMaxDataPiece = 64 * 1024;
    static constexpr uint32_t kMaxPathLength = 1024;

private:
    struct Transfer;
    void onHeader();
    void onRequest(std::string_view payload);
    void beginSend(std::string_view spec);
    void writeData(std::span<const uint8_t> bytes);
    void finishSend(uint32_t mtime);
    void stat(std::string_view path);
    void list(std::string_view path);
    void receive(std::string_view path);
    void fail(const std::string& message);  // FAIL, then the session ends
    void sendResponse(uint32_t id, std::span<const uint8_t> payload);
    void sendFail(const std::string& message);

    enum class State { header, request, data };

    Host host_;
    State state_ = State::header;
    uint8_t header_[8] = {};
    size_t headerFill_ = 0;
    uint32_t id_ = 0;
    uint32_t length_ = 0;
    std::string request_;          // path payload being collected
    uint32_t dataLeft_ = 0;        // bytes of the current DATA still to come
    std::unique_ptr<Transfer> transfer_;
    bool ended_ = false;
};

}  // namespace kestro::tvbox
