#pragma once

#include "tvbox/lease.h"

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestro::tvbox {

class FileWorkers;
class PushFile;

// The box's side of one "sync:" stream. Requests arrive as a byte stream that the client cuts into
// WRTEs wherever it likes, so the session keeps its own framing state and takes bytes in any
// pieces. File data goes straight from the received bytes to the file.
//
// Requests are served one after the other, as on a device. At DONE the session waits until the
// file is written and closed (the writing runs on the file workers) and its SHA-256 is known, so
// that the push event is in the log before the client hears of the push, and so that a request
// after DONE sees the whole file; unless the hashing (which runs behind the writing) has fallen
// far behind: then the answer goes once the file is complete and the event follows when the hash
// is done, so that hashing never sets the pace of a transfer. While the session waits, feed()
// takes no more bytes; the host keeps them and offers them again when `resume` is called.
class SyncSession {
public:
    struct Host {
        std::filesystem::path root;                               // the box's data folder
        std::optional<uint64_t> diskFullAfterBytes;               // a push fails beyond this size
        std::shared_ptr<FileWorkers> workers;                     // write and hash files
        asio::any_io_executor executor;                           // the box's, where the session runs
        std::function<void(std::span<const uint8_t>)> reply;      // bytes for the client, in order
        std::function<void()> resume;                             // the session takes bytes again
        // One event line. It may run after the session has ended and must not keep the box alive.
        std::function<void(nlohmann::json)> record;
    };

    explicit SyncSession(Host host);
    // An unfinished push is abandoned: its partial file is removed and the failure recorded.
    ~SyncSession();
    SyncSession(const SyncSession&) = delete;
    SyncSession& operator=(const SyncSession&) = delete;

    // Takes the next bytes of the stream and returns how many it took: fewer than given when it
    // began to wait for a file. File data is kept by `lease` (asked for only then) until it is
    // written. Once the session has ended (QUIT, or a failure after which the service closes the
    // stream), bytes are ignored.
    size_t feed(std::span<const uint8_t> bytes, const LeaseSource& lease);
    // The session may also end while it waits, when the push fails after all.
    bool ended() const { return flow_->ended; }
    // True while an answer waits for a file; the stream must not close before it has gone out.
    bool waiting() const { return flow_->waiting; }

    static constexpr uint32_t kMaxDataPiece = 64 * 1024;
    static constexpr uint32_t kMaxPathLength = 1024;
    // How far the hash of a finished file may lag behind for DONE to wait for it: about ten
    // milliseconds of hashing. SHA-256 runs at 1 to 2 GB/s, slower than a push on loopback, so on
    // a large file the hash falls tens of megabytes behind, and waiting for it would add tens of
    // milliseconds to the push: the box's own bookkeeping, which a device does not do. Below this,
    // waiting keeps the log in step with the answers (as tests of a few megabytes expect).
    static constexpr uint64_t kMaxDigestLagForAnswer = 16u << 20;

private:
    // What a file's completion, which may come after the session is gone, needs of it.
    struct Flow {
        std::function<void(std::span<const uint8_t>)> send;
        std::function<void()> resume;
        bool waiting = false;
        bool ended = false;
        // Sends the answer the session waited for and takes bytes again (unless it has ended).
        void answer(std::span<const uint8_t> bytes, bool end);
    };

    void onHeader();
    void onRequest(std::string_view payload);
    void beginSend(std::string_view spec);
    void finishSend(uint32_t mtime);
    void stat(std::string_view path);
    void list(std::string_view path);
    void receive(std::string_view path);
    void fail(const std::string& message);  // FAIL, then the session ends
    void sendResponse(uint32_t id, std::span<const uint8_t> payload);
    void sendFail(const std::string& message);

    // legacyTail: after a DONE whose time field is 4, the four bytes an older client put after it
    // (the file size) are skipped when they are exactly that; anything else is the next request.
    enum class State { header, request, data, legacyTail };

    Host host_;
    std::shared_ptr<Flow> flow_;
    State state_ = State::header;
    uint8_t header_[8] = {};
    size_t headerFill_ = 0;
    uint32_t id_ = 0;
    uint32_t length_ = 0;
    std::string request_;          // path payload being collected
    uint32_t dataLeft_ = 0;        // bytes of the current DATA still to come
    std::unique_ptr<PushFile> transfer_;
    uint8_t legacyTail_[4] = {};
    size_t legacyFill_ = 0;
    uint32_t legacySize_ = 0;      // the size an older client would have put after DONE
};

}  // namespace kestro::tvbox
