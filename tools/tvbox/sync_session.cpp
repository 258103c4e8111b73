#include "tvbox/sync_session.h"

#include "tvbox/auth.h"
#include "tvbox/shell.h"

#include <openssl/evp.h>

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

void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

std::string errnoText(int error) { return std::strerror(error); }

}  // namespace

struct SyncSession::Transfer {
    std::string devicePath;
    std::filesystem::path hostPath;
    uint32_t mode = 0;
    int fd = -1;
    uint64_t size = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    std::string failure;  // set once the push has failed; data is then swallowed until DONE

    ~Transfer() {
        if (fd >= 0) ::close(fd);
    }
    void fail(std::string message) {
        if (!failure.empty()) return;
        failure = std::move(message);
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
            std::error_code ec;
            std::filesystem::remove(hostPath, ec);
        }
    }
};

SyncSession::SyncSession(Host host) : host_(std::move(host)) {}

SyncSession::~SyncSession() {
    if (transfer_) {
        transfer_->fail("stream closed before DONE");
        if (host_.record) {
            host_.record({{"event", "push_failed"}, {"path", transfer_->devicePath}, {"message", transfer_->failure}});
        }
    }
}

bool SyncSession::feed(std::span<const uint8_t> bytes) {
    while (!bytes.empty() && !ended_) {
        switch (state_) {
            case State::header: {
                size_t take = std::min(bytes.size(), sizeof(header_) - headerFill_);
                std::memcpy(header_ + headerFill_, bytes.data(), take);
                headerFill_ += take;
                bytes = bytes.subspan(take);
                if (headerFill_ == sizeof(header_)) {
                    headerFill_ = 0;
                    onHeader();
                }
                break;
            }
            case State::request: {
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
                size_t take = std::min<size_t>(bytes.size(), dataLeft_);
                writeData(bytes.first(take));
                bytes = bytes.subspan(take);
                dataLeft_ -= static_cast<uint32_t>(take);
                if (dataLeft_ == 0) state_ = State::header;
                break;
            }
        }
    }
    return !ended_;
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
            if (dataLeft_ > 0) state_ = State::data;
            return;
        }
        // DONE carries the file's modification time in its length field and no payload.
        if (id_ == ID_DONE) return finishSend(length_);
        return fail("unexpected request during a push");
    }

    if (id_ == ID_QUIT) {
        ended_ = true;
        return;
    }
    if (id_ == ID_SEND || id_ == ID_STAT || id_ == ID_LIST || id_ == ID_RECV) {
        if (length_ > kMaxPathLength) return fail("path too long");
        request_.clear();
        if (length_ == 0) return onRequest({});
        state_ = State::request;
        return;
    }
    fail("unknown command");
}

void SyncSession::onRequest(std::string_view payload) {
    if (id_ == ID_SEND) beginSend(payload);
    else if (id_ == ID_STAT) stat(payload);
    else if (id_ == ID_LIST) list(payload);
    else if (id_ == ID_RECV) receive(payload);
}

void SyncSession::beginSend(std::string_view spec) {
    auto transfer = std::make_unique<Transfer>();
    // The mode follows the last comma; a path may itself contain commas.
    std::string_view path = spec;
    uint32_t mode = S_IFREG | 0644;
    if (auto comma = spec.rfind(','); comma != std::string_view::npos) {
        path = spec.substr(0, comma);
        auto text = spec.substr(comma + 1);
        uint32_t parsed = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (ec == std::errc() && end == text.data() + text.size()) mode = parsed;
    }
    transfer->devicePath = std::string(path);
    transfer->mode = mode;
    transfer_ = std::move(transfer);
    Transfer& t = *transfer_;

    if (!t.sha || EVP_DigestInit_ex(t.sha.get(), EVP_sha256(), nullptr) != 1) return t.fail("out of memory");
    if (S_ISLNK(mode)) return t.fail("symbolic links are not supported");
    if (path.empty()) return t.fail("couldn't create file: No such file or directory");
    auto resolved = resolveDevicePath(host_.root, path);
    if (!resolved) return t.fail("couldn't create file: Permission denied");
    t.hostPath = *resolved;

    std::error_code ec;
    std::filesystem::create_directories(t.hostPath.parent_path(), ec);
    if (ec) return t.fail("secure_mkdirs failed: " + ec.message());
    mode_t permissions = static_cast<mode_t>((mode & 0777) | 0600);
    t.fd = ::open(t.hostPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, permissions);
    if (t.fd < 0) return t.fail("couldn't create file: " + errnoText(errno));
}

void SyncSession::writeData(std::span<const uint8_t> bytes) {
    Transfer& t = *transfer_;
    if (!t.failure.empty()) return;
    if (host_.diskFullAfterBytes && t.size + bytes.size() > *host_.diskFullAfterBytes) {
        return t.fail("write failed: No space left on device");
    }
    EVP_DigestUpdate(t.sha.get(), bytes.data(), bytes.size());
    t.size += bytes.size();
    while (!bytes.empty()) {
        ssize_t n = ::write(t.fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return t.fail("write failed: " + errnoText(errno));
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
}

void SyncSession::finishSend(uint32_t mtime) {
    std::unique_ptr<Transfer> transfer = std::move(transfer_);
    Transfer& t = *transfer;
    if (t.failure.empty() && ::close(std::exchange(t.fd, -1)) != 0) t.fail("write failed: " + errnoText(errno));
    if (!t.failure.empty()) {
        if (host_.record) {
            host_.record({{"event", "push_failed"}, {"path", t.devicePath}, {"message", t.failure}});
        }
        // A device that failed a push reports it and then ends the sync service.
        return fail(t.failure);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    EVP_DigestFinal_ex(t.sha.get(), digest, &digestSize);
    if (host_.record) {
        host_.record({{"event", "push"},
                      {"path", t.devicePath},
                      {"size", t.size},
                      {"sha256", toHex(std::span<const uint8_t>(digest, digestSize))},
                      {"mode", t.mode},
                      {"mtime", mtime}});
    }
    sendResponse(ID_OKAY, {});
}

void SyncSession::stat(std::string_view path) {
    std::vector<uint8_t> out;
    put32(out, ID_STAT);
    struct stat st {};
    auto resolved = resolveDevicePath(host_.root, path);
    if (resolved && ::lstat(resolved->c_str(), &st) == 0) {
        put32(out, static_cast<uint32_t>(st.st_mode));
        put32(out, static_cast<uint32_t>(st.st_size));
        put32(out, static_cast<uint32_t>(st.st_mtime));
    } else {
        // A missing file is all zeros, not a failure.
        put32(out, 0);
        put32(out, 0);
        put32(out, 0);
    }
    host_.reply(out);
}

void SyncSession::list(std::string_view path) {
    std::vector<uint8_t> out;
    auto resolved = resolveDevicePath(host_.root, path);
    std::error_code ec;
    if (resolved) {
        for (const auto& entry : std::filesystem::directory_iterator(*resolved, ec)) {
            struct stat st {};
            if (::lstat(entry.path().c_str(), &st) != 0) continue;
            std::string name = entry.path().filename().string();
            put32(out, ID_DENT);
            put32(out, static_cast<uint32_t>(st.st_mode));
            put32(out, static_cast<uint32_t>(st.st_size));
            put32(out, static_cast<uint32_t>(st.st_mtime));
            put32(out, static_cast<uint32_t>(name.size()));
            out.insert(out.end(), name.begin(), name.end());
        }
    }
    put32(out, ID_DONE);
    for (int i = 0; i < 4; ++i) put32(out, 0);
    host_.reply(out);
}

void SyncSession::receive(std::string_view path) {
    auto resolved = resolveDevicePath(host_.root, path);
    int fd = resolved ? ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
    if (fd < 0) return sendFail(resolved ? errnoText(errno) : "Permission denied");
    std::vector<uint8_t> piece(8 + kMaxDataPiece);
    for (;;) {
        ssize_t n = ::read(fd, piece.data() + 8, kMaxDataPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::vector<uint8_t> head;
        put32(head, ID_DATA);
        put32(head, static_cast<uint32_t>(n));
        std::copy(head.begin(), head.end(), piece.begin());
        host_.reply(std::span<const uint8_t>(piece.data(), 8 + static_cast<size_t>(n)));
    }
    ::close(fd);
    sendResponse(ID_DONE, {});
}

void SyncSession::sendResponse(uint32_t id, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    out.reserve(8 + payload.size());
    put32(out, id);
    put32(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    host_.reply(out);
}

void SyncSession::sendFail(const std::string& message) {
    sendResponse(ID_FAIL, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

void SyncSession::fail(const std::string& message) {
    if (transfer_) {
        transfer_->fail(message);
        if (host_.record) host_.record({{"event", "push_failed"}, {"path", transfer_->devicePath}, {"message", message}});
        transfer_.reset();
    }
    sendFail(message);
    ended_ = true;
}

}  // namespace kestro::tvbox
