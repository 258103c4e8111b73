// kestro-box-receive-bench: how fast the virtual box takes a push on its own. A box runs in this
// process on 127.0.0.1 (its own network thread, checksums checked) and a raw client on the main
// thread pushes a file through "sync:" the way a real client does: DATA pieces of 64 KiB packed
// into WRTEs of the negotiated size (1 MiB), each with its checksum, one WRTE in flight at a time.
// The figure is the file's size divided by the time from SEND until the box's answer to DONE; the
// file is then checked against the box's push event (size, SHA-256, modification time).
//
//   kestro-box-receive-bench [--mib 1024] [--payload 1048576] [--repeat 3] [--data-dir DIR] [--json]
//
// The client's own work per WRTE is one checksum pass, made while the box takes the WRTE before,
// and a gathered send from a prepared buffer, so the figure is the box's receive path, not the
// client's. Beside it, the CPU time the box's
// network thread spent per GiB: the box's own cost on the receive path, which a busy machine does
// not distort the way it distorts the rate (file writing and hashing run on worker threads).

#include "tvbox/box.h"

#include "adb/message.h"
#include "platform/runtime.h"

#include <CLI/CLI.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kestro::adb::Bytes;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDataPiece = 64 * 1024;  // largest DATA request a device takes
constexpr size_t kPatternPieces = 256;      // the file repeats every 16 MiB
constexpr uint32_t kModificationTime = 1700000000;
constexpr const char* kRemotePath = "/data/local/tmp/box_receive_bench.bin";

void put32(Bytes& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

Bytes syncRequest(std::string_view id, std::span<const uint8_t> payload) {
    Bytes out(id.begin(), id.end());
    put32(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

struct Message {
    uint32_t command = 0;
    uint32_t arg0 = 0;
    uint32_t arg1 = 0;
    Bytes data;
};

// A blocking ADB client with just what a push needs.
class RawClient {
public:
    explicit RawClient(uint16_t port) : socket_(io_) {
        socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        socket_.set_option(asio::ip::tcp::no_delay(true));
    }

    void send(uint32_t command, uint32_t arg0, uint32_t arg1, std::span<const uint8_t> payload) {
        send(command, arg0, arg1, kestro::adb::checksum(payload), payload, {});
    }
    // Header and payload go out in one gathered write; the payload may be two pieces of a ring,
    // whose byte sum the caller has added up.
    void send(uint32_t command, uint32_t arg0, uint32_t arg1, uint32_t sum, std::span<const uint8_t> first,
              std::span<const uint8_t> second) {
        const uint32_t length = static_cast<uint32_t>(first.size() + second.size());
        Bytes header;
        for (uint32_t field : {command, arg0, arg1, length, sum, command ^ 0xFFFFFFFFu}) put32(header, field);
        std::array<asio::const_buffer, 3> buffers = {asio::buffer(header), asio::buffer(first.data(), first.size()),
                                                     asio::buffer(second.data(), second.size())};
        asio::write(socket_, buffers);
    }

    Message read() {
        std::array<uint8_t, kestro::adb::kHeaderSize> header{};
        asio::read(socket_, asio::buffer(header));
        Message m;
        m.command = kestro::adb::uint32LE(header, 0);
        m.arg0 = kestro::adb::uint32LE(header, 4);
        m.arg1 = kestro::adb::uint32LE(header, 8);
        const uint32_t length = kestro::adb::uint32LE(header, 12);
        if (length > (1u << 24)) throw std::runtime_error("the box sent a message of " + std::to_string(length) + " bytes");
        m.data.resize(length);
        asio::read(socket_, asio::buffer(m.data));
        return m;
    }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
};

// The sync bytes of DATA requests for a file that repeats one pattern: one period of requests is
// prepared once, and every WRTE is a view into it.
class DataStream {
public:
    explicit DataStream(uint64_t fileSize) : left_(fileSize / kDataPiece * (8 + kDataPiece)) {
        std::mt19937_64 random(7);
        for (size_t piece = 0; piece < kPatternPieces; ++piece) {
            Bytes head = syncRequest("DATA", {});
            head[4] = 0, head[5] = 0, head[6] = 1, head[7] = 0;  // 65536, little-endian
            period_.insert(period_.end(), head.begin(), head.end());
            for (uint32_t k = 0; k < kDataPiece; k += 8) {
                const uint64_t value = random();
                for (int b = 0; b < 8; ++b) period_.push_back(static_cast<uint8_t>(value >> (8 * b)));
            }
        }
    }

    bool done() const { return left_ == 0; }
    // The next `size` bytes (fewer at the end) as up to two pieces of the period.
    std::pair<std::span<const uint8_t>, std::span<const uint8_t>> next(size_t size) {
        size = static_cast<size_t>(std::min<uint64_t>(size, left_));
        left_ -= size;
        const size_t first = std::min(size, period_.size() - at_);
        std::span<const uint8_t> a(period_.data() + at_, first);
        std::span<const uint8_t> b(period_.data(), size - first);
        at_ = (at_ + size) % period_.size();
        return {a, b};
    }

    // SHA-256 of the file these requests carry.
    static std::string fileDigest(const Bytes& period, uint64_t fileSize) {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        uint64_t left = fileSize;
        for (size_t at = 0; left > 0; at = (at + 8 + kDataPiece) % period.size()) {
            EVP_DigestUpdate(context, period.data() + at + 8, kDataPiece);
            left -= kDataPiece;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(context, digest, &size);
        EVP_MD_CTX_free(context);
        std::string hex;
        for (unsigned int i = 0; i < size; ++i) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", digest[i]);
            hex += pair;
        }
        return hex;
    }
    const Bytes& period() const { return period_; }

private:
    Bytes period_;
    uint64_t left_;
    size_t at_ = 0;
};

// A WRTE's payload and its byte sum.
struct Piece {
    std::span<const uint8_t> first;
    std::span<const uint8_t> second;
    uint32_t sum = 0;
};

Piece piece(std::span<const uint8_t> first, std::span<const uint8_t> second = {}) {
    return {first, second, kestro::adb::checksum(first) + kestro::adb::checksum(second)};
}

// Sends one WRTE and waits for its OKAY, as a client with one WRTE in flight does; `meanwhile`
// runs in between (the next piece is made ready). Returns what else the box wrote to the stream.
Bytes writeAndWait(RawClient& client, uint32_t local, uint32_t remote, const Piece& wrte,
                   const std::function<void()>& meanwhile = {}) {
    client.send(kestro::adb::A_WRTE, local, remote, wrte.sum, wrte.first, wrte.second);
    if (meanwhile) meanwhile();
    Bytes replies;
    for (;;) {
        Message m = client.read();
        if (m.command == kestro::adb::A_OKAY) return replies;
        if (m.command == kestro::adb::A_WRTE) {
            replies.insert(replies.end(), m.data.begin(), m.data.end());
            client.send(kestro::adb::A_OKAY, local, remote, {});
        } else if (m.command == kestro::adb::A_CLSE) {
            throw std::runtime_error("the box closed the sync stream: " + std::string(replies.begin(), replies.end()));
        }
    }
}

asio::awaitable<double> threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    co_return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One push; returns its seconds from SEND to the answer to DONE.
double pushOnce(const kestro::tvbox::Box& box, uint64_t fileSize, uint32_t payload) {
    RawClient client(box.port());
    const Bytes banner = kestro::adb::adbCString("host::");
    client.send(kestro::adb::A_CNXN, 0x01000000, payload, banner);
    Message cnxn = client.read();
    if (cnxn.command != kestro::adb::A_CNXN) throw std::runtime_error("no CNXN from the box");
    const uint32_t maxData = cnxn.arg1;
    const uint32_t local = 1;
    client.send(kestro::adb::A_OPEN, local, 0, kestro::adb::adbCString("sync:"));
    Message okay = client.read();
    if (okay.command != kestro::adb::A_OKAY) throw std::runtime_error("the box refused sync:");
    const uint32_t remote = okay.arg0;

    DataStream stream(fileSize);
    const std::string spec = std::string(kRemotePath) + ",33188";
    const auto start = Clock::now();
    const Bytes send = syncRequest("SEND", Bytes(spec.begin(), spec.end()));
    Piece next;
    auto prepare = [&] {
        auto [a, b] = stream.next(maxData);
        next = piece(a, b);
    };
    Bytes replies = writeAndWait(client, local, remote, piece(send), prepare);
    while (next.first.size() + next.second.size() > 0) {
        const Piece current = next;
        next = {};
        Bytes more = writeAndWait(client, local, remote, current, [&] {
            if (!stream.done()) prepare();
        });
        replies.insert(replies.end(), more.begin(), more.end());
    }
    Bytes done = syncRequest("DONE", {});
    done[4] = static_cast<uint8_t>(kModificationTime), done[5] = static_cast<uint8_t>(kModificationTime >> 8);
    done[6] = static_cast<uint8_t>(kModificationTime >> 16), done[7] = static_cast<uint8_t>(kModificationTime >> 24);
    Bytes more = writeAndWait(client, local, remote, piece(done));
    replies.insert(replies.end(), more.begin(), more.end());
    while (replies.size() < 8) {
        Message m = client.read();
        if (m.command == kestro::adb::A_WRTE) {
            replies.insert(replies.end(), m.data.begin(), m.data.end());
            client.send(kestro::adb::A_OKAY, local, remote, {});
        } else if (m.command == kestro::adb::A_CLSE) {
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (replies.size() < 4 || std::string(replies.begin(), replies.begin() + 4) != "OKAY") {
        throw std::runtime_error("the box did not accept the push: " + std::string(replies.begin(), replies.end()));
    }
    client.send(kestro::adb::A_CLSE, local, remote, {});
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"How fast the virtual box takes a push on its own, against a raw client on loopback."};
    uint64_t mib = 1024;
    uint32_t payload = 1024 * 1024;
    int repeat = 3;
    std::string dataDir;
    bool json = false;
    app.add_option("--mib", mib, "file size in MiB (a multiple of 16)")->capture_default_str()->check(CLI::Range(16, 65536));
    app.add_option("--payload", payload, "maximum payload the client announces")->capture_default_str();
    app.add_option("--repeat", repeat, "pushes to time")->capture_default_str()->check(CLI::Range(1, 100));
    app.add_option("--data-dir", dataDir, "the box's data folder (default: a temporary folder, removed afterwards)");
    app.add_flag("--json", json, "print one JSON object instead of text");
    CLI11_PARSE(app, argc, argv);
    mib = mib / 16 * 16;
    const uint64_t fileSize = mib << 20;

    try {
        kestro::platform::Runtime runtime;
        kestro::tvbox::BoxConfig config;
        config.port = 0;
        config.auth = kestro::tvbox::AuthPolicy::off;
        config.strictChecksum = true;
        if (!dataDir.empty()) config.dataDir = dataDir;
        auto box = kestro::tvbox::Box::start(runtime.executor(), config);

        const std::string digest = DataStream::fileDigest(DataStream(fileSize).period(), fileSize);
        std::vector<double> rates;
        std::vector<double> cpuPerGiB;
        for (int run = 0; run < repeat; ++run) {
            const size_t from = box->eventCount();
            const double cpuBefore = runtime.runSync(threadCpuSeconds());
            const double seconds = pushOnce(*box, fileSize, payload);
            const double cpu = runtime.runSync(threadCpuSeconds()) - cpuBefore;
            cpuPerGiB.push_back(cpu / (static_cast<double>(fileSize) / (1u << 30)));
            auto event = box->waitForEvent("push", std::chrono::minutes(2),
                                           [](const nlohmann::json& e) { return e["path"] == kRemotePath; }, from);
            if (!event) throw std::runtime_error("the box recorded no push within 2 minutes");
            if ((*event)["size"] != fileSize || (*event)["sha256"] != digest || (*event)["mtime"] != kModificationTime) {
                throw std::runtime_error("the file arrived changed: " + event->dump());
            }
            rates.push_back(static_cast<double>(fileSize) / seconds / 1e9);
            if (!json) {
                std::printf("push %d: %.3f s, %.2f GB/s; network thread %.3f s CPU per GiB\n", run + 1, seconds,
                            rates.back(), cpuPerGiB.back());
            }
            std::error_code ec;
            if (auto host = box->hostPath(kRemotePath)) std::filesystem::remove(*host, ec);
        }
        box->stop();
        std::vector<double> sorted = rates;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2];
        std::sort(cpuPerGiB.begin(), cpuPerGiB.end());
        const double cpuMedian = cpuPerGiB[cpuPerGiB.size() / 2];
        if (json) {
            std::printf("%s\n", nlohmann::json({{"mode", "box-receive"}, {"bytes", fileSize}, {"payload", payload},
                                                {"gbps", rates}, {"median_gbps", median}, {"best_gbps", sorted.back()},
                                                {"network_thread_cpu_s_per_gib", cpuMedian}})
                                    .dump()
                                    .c_str());
        } else {
            std::printf("box receive, %llu MiB in %u-byte WRTEs: median %.2f GB/s, best %.2f GB/s; "
                        "network thread %.3f s CPU per GiB (median)\n",
                        static_cast<unsigned long long>(mib), payload, median, sorted.back(), cpuMedian);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestro-box-receive-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
