/*
 * Serves adb's file sync protocol as a state machine over a byte stream that may be cut anywhere.
 * feed() gathers an 8-byte header, onHeader() decides what follows it, and the body goes to
 * onRequest() or into the current PushFile. A non-null transfer_ means a push is open, in which
 * only DATA and DONE are allowed. The end of a push is answered later from a callback, so the
 * shared Flow carries the waiting and ended flags: feed() stops while either is set, and
 * Flow::answer() lets it go on.
 */
#include "tvbox/sync_session.h"

#include "tvbox/file_digest.h"
#include "tvbox/file_workers.h"
#include "tvbox/push_file.h"
#include "tvbox/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <vector>

namespace kestro::tvbox {

namespace {

// The first letter lands in the lowest byte, so a little-endian number shows the letters in order
// on the wire: "SEND" is 0x444E4553. The parameter type admits only texts of four characters plus
// the terminator.
constexpr uint32_t syncId(const char (&text)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

constexpr uint32_t ID_SEND = syncId("SEND");
constexpr uint32_t ID_DATA = syncId("DATA");
constexpr uint32_t ID_DONE = syncId("DONE");
constexpr uint32_t ID_OKAY = syncId("OKAY");
constexpr uint32_t ID_FAIL = syncId("FAIL");
constexpr uint32_t ID_STAT = syncId("STAT");
constexpr uint32_t ID_LIST = syncId("LIST");
constexpr uint32_t ID_DENT = syncId("DENT");
constexpr uint32_t ID_RECV = syncId("RECV");
constexpr uint32_t ID_QUIT = syncId("QUIT");

// The time field of DONE that older clients filled with the length of the size they sent after it.
constexpr uint32_t kLegacyDoneField = 4;

void put32(std::vector<uint8_t>& out, uint32_t value) {
    // Lowest byte first, whatever the host's byte order: 420 (0x1A4) goes out as A4 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The common shape of OKAY, FAIL and DONE: the id, the payload's length, then the payload. An
// empty payload gives just 8 bytes.
std::vector<uint8_t> response(uint32_t id, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    out.reserve(8 + payload.size());
    put32(out, id);
    put32(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> failResponse(const std::string& message) {
    return response(ID_FAIL, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

std::string syncErrorText(int error) { return std::strerror(error); }

}  // namespace

void SyncSession::Flow::answer(std::span<const uint8_t> bytes, bool end) {
    // The flags change before send and resume are called, because resume may lead straight back
    // into feed(), which would stop at once if waiting were still set.
    waiting = false;
    if (end) ended = true;
    send(bytes);
    if (!ended && resume) resume();
}

// ---- the session ----

SyncSession::SyncSession(Host host) : host_(std::move(host)), flow_(std::make_shared<Flow>()) {
    // Flow has its own copies of these functions. Callbacks hold it by weak_ptr, so once the
    // session is gone they find nothing to answer and leave it at that.
    flow_->send = host_.reply;
    flow_->resume = host_.resume;
}

SyncSession::~SyncSession() {
    // finishSend() and fail() both empty transfer_, so this covers just a push cut off before
    // DONE, and no push gets its failure recorded twice.
    if (transfer_) {
        transfer_->fail("stream closed before DONE");
        if (host_.record) {
            host_.record({{"event", "push_failed"}, {"path", transfer_->devicePath()}, {"message", transfer_->failure()}});
        }
    }
}

// Returns how many bytes were used. If DONE ends at byte 40 of 64, the result is 40, and the other
// 24 must be given again once the session resumes. After the end everything counts as used, so
// leftovers are dropped.
size_t SyncSession::feed(std::span<const uint8_t> bytes, const LeaseSource& lease) {
    const size_t given = bytes.size();
    while (!bytes.empty() && !ended() && !waiting()) {
        switch (state_) {
            case State::header: {
                size_t take = std::min(bytes.size(), sizeof(header_) - headerFill_);
                std::memcpy(header_ + headerFill_, bytes.data(), take);
                headerFill_ += take;
                bytes = bytes.subspan(take);
                if (headerFill_ == sizeof(header_)) {
                    // Emptied before onHeader() runs, so that the next header starts from zero
                    // whatever the handler decides.
                    headerFill_ = 0;
                    onHeader();
                }
                break;
            }
            case State::request: {
                // A path may arrive in several pieces; request_ grows until it has length_ bytes,
                // and what lies beyond belongs to the next header.
                size_t take = std::min<size_t>(bytes.size(), length_ - request_.size());
                request_.append(reinterpret_cast<const char*>(bytes.data()), take);
                bytes = bytes.subspan(take);
                if (request_.size() == length_) {
                    state_ = State::header;
                    onRequest(request_);
                }
                break;
            }
            case State::data: {
                // Bytes go on to the file as they come, without waiting for the whole DATA piece,
                // and dataLeft_ remembers how much of it is still due.
                size_t take = std::min<size_t>(bytes.size(), dataLeft_);
                transfer_->add(bytes.first(take), lease, host_.diskFullAfterBytes);
                bytes = bytes.subspan(take);
                dataLeft_ -= static_cast<uint32_t>(take);
                if (dataLeft_ == 0) state_ = State::header;
                break;
            }
            case State::legacyTail: {
                // Compares byte by byte with the size in little-endian order. After a push of 1000
                // bytes (0x3E8) the tail would be E8 03 00 00; if a "QUIT" follows instead, its Q
                // (0x51) differs at once and becomes the first byte of the next header.
                const uint8_t expected = static_cast<uint8_t>(legacySize_ >> (8 * legacyFill_));
                const uint8_t byte = bytes.front();
                bytes = bytes.subspan(1);
                legacyTail_[legacyFill_++] = byte;
                if (byte != expected) {
                    // Not the size after all: these bytes begin the next request.
                    std::memcpy(header_, legacyTail_, legacyFill_);
                    // At most four bytes are handed over, so the header is still incomplete and
                    // gets its remaining bytes in the ordinary way.
                    headerFill_ = legacyFill_;
                    state_ = State::header;
                } else if (legacyFill_ == sizeof(legacyTail_)) {
                    state_ = State::header;
                }
                break;
            }
        }
    }
    // Once per call, after the loop, and not for each DATA piece. If the push finished or failed
    // in this call, transfer_ is already empty.
    if (transfer_) transfer_->flush();
    return ended() ? given : given - bytes.size();
}

void SyncSession::onHeader() {
    id_ = static_cast<uint32_t>(header_[0]) | static_cast<uint32_t>(header_[1]) << 8 |
          static_cast<uint32_t>(header_[2]) << 16 | static_cast<uint32_t>(header_[3]) << 24;
    length_ = static_cast<uint32_t>(header_[4]) | static_cast<uint32_t>(header_[5]) << 8 |
              static_cast<uint32_t>(header_[6]) << 16 | static_cast<uint32_t>(header_[7]) << 24;

    if (transfer_) {
        // Inside a push only DATA and DONE may follow.
        if (id_ == ID_DATA) {
            if (length_ > kMaxDataPiece) return fail("data too long");
            dataLeft_ = length_;
            // An empty DATA has no body, so the session stays in the header state.
            if (dataLeft_ > 0) state_ = State::data;
            return;
        }
        // DONE carries the file's modification time in its length field and nothing after it.
        if (id_ == ID_DONE) return finishSend(length_);
        return fail("unexpected request during a push");
    }

    if (id_ == ID_QUIT) {
        // QUIT gets no answer; the flag alone stops feed().
        flow_->ended = true;
        return;
    }
    if (id_ == ID_SEND || id_ == ID_STAT || id_ == ID_LIST || id_ == ID_RECV) {
        // Tested before a byte of the path is stored, so the announced length cannot make request_
        // grow beyond the limit.
        if (length_ > kMaxPathLength) return fail("path too long");
        request_.clear();
        // With no body to come, the request is handled now. In State::request it would wait for a
        // further byte before being looked at.
        if (length_ == 0) return onRequest({});
        state_ = State::request;
        return;
    }
    fail("unknown command");
}

void SyncSession::onRequest(std::string_view payload) {
    // id_ still holds the header's command while the body is gathered, and onHeader() lets no
    // others than these four through.
    if (id_ == ID_SEND) beginSend(payload);
    else if (id_ == ID_STAT) stat(payload);
    else if (id_ == ID_LIST) list(payload);
    else if (id_ == ID_RECV) receive(payload);
}

void SyncSession::beginSend(std::string_view spec) {
    // The mode follows the last comma; a path may itself contain commas.
    std::string_view path = spec;
    // The mode used when there is no comma or the text after it is not wholly a decimal number.
    // "/sdcard/a,b.txt,33188" gives the path "/sdcard/a,b.txt" and the mode 33188, which is octal
    // 100644.
    uint32_t mode = S_IFREG | 0644;
    if (auto comma = spec.rfind(','); comma != std::string_view::npos) {
        path = spec.substr(0, comma);
        auto text = spec.substr(comma + 1);
        uint32_t parsed = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (ec == std::errc() && end == text.data() + text.size()) mode = parsed;
    }
    transfer_ = std::make_unique<PushFile>(std::string(path), mode, host_.workers);
    // The start of a transfer, so that a log shows which pushes overlapped in time.
    if (host_.record) host_.record({{"event", "push_start"}, {"path", transfer_->devicePath()}});
    // SEND gets no success answer here. The client hears OKAY or FAIL after DONE, or FAIL earlier
    // if it breaks the protocol.
    transfer_->open(host_.root);
}

void SyncSession::finishSend(uint32_t mtime) {
    // Taking the file out of transfer_ ends the push for the session: the next header is read as a
    // fresh request, and the destructor no longer treats the push as cut off.
    std::unique_ptr<PushFile> file = std::move(transfer_);
    // The tail is only a possibility, since 4 could also be a real time. The legacyTail state
    // settles it by comparing what follows with the file's size.
    if (mtime == kLegacyDoneField) {
        state_ = State::legacyTail;
        legacyFill_ = 0;
        legacySize_ = static_cast<uint32_t>(file->size());
    }
    nlohmann::json event = {{"event", "push"},
                            {"path", file->devicePath()},
                            {"size", file->size()},
                            {"mode", file->mode()},
                            {"mtime", mtime}};
    const uint64_t size = file->size();
    // Set before complete() is called. A callback that had already run would have cleared it, and
    // setting it afterwards would leave the session waiting for good.
    flow_->waiting = true;
    // Everything below runs when the file is done with; the session may have ended by then.
    auto finished = [flow = std::weak_ptr<Flow>(flow_), record = host_.record, executor = host_.executor,
                     event = std::move(event), size](PushFile::Outcome outcome) mutable {
        if (outcome.failure) {
            if (record) {
                record({{"event", "push_failed"}, {"path", event["path"]}, {"message", *outcome.failure}});
            }
            // A device that failed a push reports it and then ends the sync service.
            if (auto session = flow.lock()) session->answer(failResponse(*outcome.failure), true);
            return;
        }
        bool answered = false;
        // If hashing lags too far behind, the client gets its OKAY now and the event follows when
        // the digest is ready. Otherwise OKAY waits for the digest, so the event is recorded
        // before the client goes on.
        if (outcome.digestBehind > kMaxDigestLagForAnswer) {
            if (auto session = flow.lock()) session->answer(response(ID_OKAY, {}), false);
            answered = true;
        }
        auto hashed = [event = std::move(event), record, flow, answered](std::optional<std::string> hex) mutable {
            // A file that changed while it was hashed has no digest to show.
            event["sha256"] = hex ? nlohmann::json(*hex) : nlohmann::json(nullptr);
            if (record) record(std::move(event));
            // Prevents a second OKAY, which the client would take for the answer to its next
            // request.
            if (answered) return;
            if (auto session = flow.lock()) session->answer(response(ID_OKAY, {}), false);
        };
        outcome.digest->finish(size, executor, std::move(hashed));
    };
    file->complete(mtime, host_.executor, std::move(finished));
}

void SyncSession::stat(std::string_view path) {
    std::vector<uint8_t> out;
    put32(out, ID_STAT);
    struct stat st {};
    auto resolved = resolveDevicePath(host_.root, path);
    // lstat describes a symbolic link itself, not its target. A path that does not resolve is
    // answered in the same way as a missing file.
    if (resolved && ::lstat(resolved->c_str(), &st) == 0) {
        put32(out, static_cast<uint32_t>(st.st_mode));
        // The reply has 32 bits for the size, so larger files show it modulo 4 GiB: 5 GiB appears
        // as 1 GiB.
        put32(out, static_cast<uint32_t>(st.st_size));
        put32(out, static_cast<uint32_t>(st.st_mtime));
    } else {
        // A missing file is all zeros, not a failure.
        put32(out, 0);
        put32(out, 0);
        put32(out, 0);
    }
    flow_->send(out);
}

void SyncSession::list(std::string_view path) {
    std::vector<uint8_t> out;
    auto resolved = resolveDevicePath(host_.root, path);
    std::error_code ec;
    if (resolved) {
        // With the error code given, a folder that cannot be opened yields an empty loop, and the
        // client sees an empty list rather than a failure.
        for (const auto& entry : std::filesystem::directory_iterator(*resolved, ec)) {
            struct stat st {};
            // An entry may vanish between being listed and being examined; it is then left out and
            // the listing goes on.
            if (::lstat(entry.path().c_str(), &st) != 0) continue;
            std::string name = entry.path().filename().string();
            // Five numbers and then the name, without a terminator: "a.txt" takes 20 + 5 = 25
            // bytes.
            put32(out, ID_DENT);
            put32(out, static_cast<uint32_t>(st.st_mode));
            put32(out, static_cast<uint32_t>(st.st_size));
            put32(out, static_cast<uint32_t>(st.st_mtime));
            put32(out, static_cast<uint32_t>(name.size()));
            out.insert(out.end(), name.begin(), name.end());
        }
    }
    put32(out, ID_DONE);
    // The closing DONE has the same 20 bytes as an entry's fixed part, so a client can read both
    // with one structure.
    for (int i = 0; i < 4; ++i) put32(out, 0);
    flow_->send(out);
}

void SyncSession::receive(std::string_view path) {
    auto resolved = resolveDevicePath(host_.root, path);
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
    int fd = resolved ? ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
    // errno is read directly after the open, before another call can change it. This failure ends
    // just the request; the session takes further ones.
    if (fd < 0) return sendFail(resolved ? syncErrorText(errno) : "Permission denied");
    // Eight bytes are kept free in front of the data, so that header and data go out in one send
    // without copying the data.
    std::vector<uint8_t> piece(8 + kMaxDataPiece);
    for (;;) {
        ssize_t n = ::read(fd, piece.data() + 8, kMaxDataPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::vector<uint8_t> head;
        put32(head, ID_DATA);
        put32(head, static_cast<uint32_t>(n));
        std::copy(head.begin(), head.end(), piece.begin());
        // The last piece is usually short, so the length sent is what read() returned and not the
        // size of the buffer.
        flow_->send(std::span<const uint8_t>(piece.data(), 8 + static_cast<size_t>(n)));
    }
    ::close(fd);
    sendResponse(ID_DONE, {});
}

void SyncSession::sendResponse(uint32_t id, std::span<const uint8_t> payload) { flow_->send(response(id, payload)); }

void SyncSession::sendFail(const std::string& message) { flow_->send(failResponse(message)); }

// For breaches of the protocol, after which the stream's position cannot be relied on: unlike
// sendFail(), it ends the session.
void SyncSession::fail(const std::string& message) {
    if (transfer_) {
        if (host_.record) host_.record({{"event", "push_failed"}, {"path", transfer_->devicePath()}, {"message", message}});
        // The answer waits until the partial file is gone.
        flow_->waiting = true;
        // The answer's bytes are built now and stored in the callback, which may run after this
        // function has returned.
        transfer_->fail(message, host_.executor, [flow = std::weak_ptr<Flow>(flow_), bytes = failResponse(message)] {
            if (auto session = flow.lock()) session->answer(bytes, true);
        });
        // Leaves nothing for the destructor to fail and record again.
        transfer_.reset();
    } else {
        sendFail(message);
    }
    // Set at once in both cases, even while the answer is pending, so feed() reads no more
    // requests. Flow::answer() still sends its bytes after the end and merely skips resume.
    flow_->ended = true;
}

}  // namespace kestro::tvbox
