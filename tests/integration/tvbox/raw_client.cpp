/*
 * Builds and takes apart the messages by hand over a loopback socket, and makes RSA keys to answer
 * tokens with. Received bytes gather in buffer_, which fill() tops up against a deadline and
 * readWire() and readBytes() empty from the front. writeStream() may set messages aside in
 * pending_, and read() hands those out before it turns to the wire. Once eof_ is set, fill() reads
 * no more. Nothing here is locked, so a client belongs to one thread at a time.
 */
#include "raw_client.h"

#include "platform/base64.h"

#include <asio/connect.hpp>
#include <asio/write.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace kestro::tvbox::testing {

namespace {

// Lowest byte first, as the protocol wants: 0x2AA6 becomes A6 2A 00 00.
void put32(Bytes& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Needs four bytes from at on and does not check for them. The casts come before the shifts
// because a byte of 0x80 or more, promoted to int, would run into the sign bit at << 24.
uint32_t get32(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bignum = std::unique_ptr<BIGNUM, BnFree>;

}  // namespace

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string textOf(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// The lowest byte comes first, so the name reads as on the wire. An unknown command gives four
// characters too, printable or not.
std::string commandName(uint32_t command) {
    std::string name;
    for (int shift = 0; shift < 32; shift += 8) name.push_back(static_cast<char>(command >> shift));
    return name;
}

// ---- TestKey ----

const TestKey& TestKey::first() {
    // Generated on first use and kept until the program ends, so tests share the cost and each
    // call gives the same key.
    static const TestKey key("first@test");
    return key;
}

const TestKey& TestKey::second() {
    static const TestKey key("second@test");
    return key;
}

// Builds the public key text a client sends: base64 of a 524-byte block, a space and the comment.
// The block is 4 bytes of word count (64 × 32 = 2048 bits), 4 of n0inv, 256 of modulus, 256 of rr
// and 4 of exponent.
TestKey::TestKey(std::string comment) {
    EVP_PKEY* raw = EVP_RSA_gen(2048);
    if (!raw) throw std::runtime_error("RSA key generation failed");
    key_ = std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free);

    // Starting from null makes OpenSSL allocate the numbers, so they belong to this function and
    // go straight into Bignum holders.
    BIGNUM* nRaw = nullptr;
    BIGNUM* eRaw = nullptr;
    EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_N, &nRaw);
    EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_E, &eRaw);
    Bignum n(nRaw), e(eRaw);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);

    // n0inv = -(n mod 2^32)^-1 mod 2^32; rr = (2^2048)^2 mod n.
    Bignum r32(BN_new()), low(BN_new()), inverse(BN_new()), rr(BN_new());
    BN_set_bit(r32.get(), 32);
    BN_mod(low.get(), n.get(), r32.get(), ctx.get());
    // The inverse exists because an RSA modulus is odd.
    BN_mod_inverse(inverse.get(), low.get(), r32.get(), ctx.get());
    // Unsigned subtraction wraps, which is the negation modulo 2^32: an inverse of 1 gives
    // 0xFFFFFFFF.
    uint32_t n0inv = static_cast<uint32_t>(0 - static_cast<uint32_t>(BN_get_word(inverse.get())));
    BN_set_bit(rr.get(), 4096);
    BN_mod(rr.get(), rr.get(), n.get(), ctx.get());

    blob_.clear();
    put32(blob_, 64);
    put32(blob_, n0inv);
    // Room for the number must exist before the raw write. The padded call fills all 256 bytes, so
    // a short number cannot shift the fields after it.
    blob_.resize(8 + 256);
    BN_bn2lebinpad(n.get(), blob_.data() + 8, 256);
    blob_.resize(264 + 256);
    BN_bn2lebinpad(rr.get(), blob_.data() + 264, 256);
    put32(blob_, static_cast<uint32_t>(BN_get_word(e.get())));
    publicKeyText_ = platform::base64Encode(blob_) + " " + comment;
}

// Treats the token as a finished SHA-1 digest and does not hash it again. A token that is not 20
// bytes long ends in an exception.
Bytes TestKey::sign(std::span<const uint8_t> token) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    size_t size = 0;
    // The last call passes no buffer and only asks for the signature's size.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &size, token.data(), token.size()) != 1) {
        throw std::runtime_error("cannot set up signing");
    }
    Bytes signature(size);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &size, token.data(), token.size()) != 1) {
        throw std::runtime_error("signing failed");
    }
    signature.resize(size);
    return signature;
}

// ---- RawClient ----

RawClient::RawClient(uint16_t port, const std::string& address) : socket_(io_) {
    auto ip = asio::ip::make_address(address);
    // Checked before connecting, so a wrong address never gets a packet.
    if (!ip.is_loopback()) throw std::invalid_argument("tests talk to loopback only");
    socket_.connect(asio::ip::tcp::endpoint(ip, port));
    // Small messages leave at once instead of waiting to be merged, which the tests with short
    // time limits need.
    socket_.set_option(asio::ip::tcp::no_delay(true));
}

RawClient::~RawClient() {
    std::error_code ec;
    socket_.close(ec);
}

// The wrong sum is the right one plus 1, so "hi\n" carries 0xDC instead of 0xDB. Length and magic
// are always right. A failed write is not reported here; it shows at the next read.
void RawClient::send(uint32_t command, uint32_t arg0, uint32_t arg1, std::span<const uint8_t> data,
                     Checksum checksum) {
    uint32_t sum = adb::checksum(data);
    if (checksum == Checksum::zero) sum = 0;
    if (checksum == Checksum::wrong) sum += 1;
    Bytes message;
    put32(message, command);
    put32(message, arg0);
    put32(message, arg1);
    put32(message, static_cast<uint32_t>(data.size()));
    put32(message, sum);
    put32(message, command ^ 0xFFFFFFFFu);
    message.insert(message.end(), data.begin(), data.end());
    sendRaw(message);
}

bool RawClient::sendRaw(std::span<const uint8_t> bytes) {
    std::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
}

// Waits until buffer_ holds needed bytes. On false, bytes that did arrive stay there for the next
// call, so a timeout loses nothing.
bool RawClient::fill(size_t needed, std::chrono::steady_clock::time_point deadline) {
    Bytes chunk(64 * 1024);
    while (buffer_.size() < needed) {
        if (eof_ || std::chrono::steady_clock::now() >= deadline) return false;
        std::error_code result;
        size_t got = 0;
        bool done = false;
        socket_.async_read_some(asio::buffer(chunk), [&](std::error_code ec, size_t n) {
            result = ec;
            got = n;
            done = true;
        });
        // An io_context that ran out of work stays stopped until it is restarted.
        io_.restart();
        io_.run_until(deadline);
        // The handler writes to locals of this loop, so an unfinished read has to be cancelled and
        // its handler run before they go out of scope.
        if (!done) {
            socket_.cancel();
            io_.restart();
            io_.run();
        }
        buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(got));
        // Aborted is our own cancel. Other errors, a reset included, count as the end of the
        // connection.
        if (result && result != asio::error::operation_aborted) eof_ = true;
    }
    return true;
}

std::optional<RawMessage> RawClient::read(std::chrono::milliseconds timeout) {
    if (!pending_.empty()) {
        RawMessage m = std::move(pending_.front());
        pending_.pop_front();
        return m;
    }
    return readWire(timeout);
}

// One deadline covers header and payload. Nothing is erased until the whole message is in, so a
// read that timed out can be repeated.
std::optional<RawMessage> RawClient::readWire(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!fill(adb::kHeaderSize, deadline)) return std::nullopt;
    RawMessage m;
    m.command = get32(buffer_, 0);
    m.arg0 = get32(buffer_, 4);
    m.arg1 = get32(buffer_, 8);
    m.length = get32(buffer_, 12);
    m.checksum = get32(buffer_, 16);
    m.magic = get32(buffer_, 20);
    size_t total = adb::kHeaderSize;
    // A length beyond the limit is returned with the header alone and empty data. The bytes after
    // it can no longer be framed.
    if (m.length <= adb::kMaxReceivedPayload) {
        total += m.length;
        if (!fill(total, deadline)) return std::nullopt;
        m.data.assign(buffer_.begin() + adb::kHeaderSize, buffer_.begin() + static_cast<ptrdiff_t>(total));
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(total));
    return m;
}

// All or nothing, straight from the stream: messages in pending_ are passed over.
std::optional<Bytes> RawClient::readBytes(size_t count, std::chrono::milliseconds timeout) {
    if (!fill(count, std::chrono::steady_clock::now() + timeout)) return std::nullopt;
    Bytes out(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(count));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(count));
    return out;
}

// Discards everything that arrives while it waits, so nothing sent before the close can be read
// afterwards.
bool RawClient::closedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pending_.clear();
    while (!eof_) {
        buffer_.clear();
        if (!fill(1, deadline) && !eof_) return false;
    }
    return true;
}

bool RawClient::silentFor(std::chrono::milliseconds period) {
    const size_t before = buffer_.size();
    // Asks for one byte more than is there, so bytes already buffered do not count as noise. A new
    // byte stays buffered for the next read.
    fill(before + 1, std::chrono::steady_clock::now() + period);
    return pending_.empty() && buffer_.size() == before && !eof_;
}

std::optional<RawMessage> RawClient::handshake(const TestKey& key, uint32_t version, uint32_t maxData,
                                               std::chrono::milliseconds timeout) {
    version_ = version;
    send(adb::A_CNXN, version, maxData, adb::adbCString("host::"));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool signatureSent = false;
    bool keySent = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = read(left);
        if (!m) return std::nullopt;
        if (m->command == adb::A_CNXN) return m;
        if (m->command != adb::A_AUTH || m->arg0 != adb::kAuthToken) continue;
        // The first token gets the signature, the second the public key, and later ones a
        // signature again.
        if (signatureSent && !keySent) {
            send(adb::A_AUTH, adb::kAuthPublicKey, 0, adb::adbCString(key.publicKeyText()));
            keySent = true;
        } else {
            send(adb::A_AUTH, adb::kAuthSignature, 0, key.sign(m->data));
            signatureSent = true;
        }
    }
}

// Returns the box's id for the stream, or empty if it was refused. Messages for other streams that
// come first are dropped.
std::optional<uint32_t> RawClient::open(uint32_t localId, std::string_view service) {
    send(adb::A_OPEN, localId, 0, adb::adbCString(service));
    for (;;) {
        auto m = read();
        if (!m) throw std::runtime_error("no answer to OPEN " + std::string(service) + " within 5 s");
        if (m->command == adb::A_OKAY && m->arg1 == localId) return m->arg0;
        if (m->command == adb::A_CLSE && m->arg1 == localId) return std::nullopt;
    }
}

std::string RawClient::shell(std::string_view command, uint32_t localId) {
    auto remote = open(localId, "shell:" + std::string(command));
    if (!remote) throw std::runtime_error("shell stream refused");
    std::string output;
    for (;;) {
        auto m = read();
        if (!m) throw std::runtime_error("shell output did not end within 5 s: " + output);
        if (m->arg1 != localId) continue;
        if (m->command == adb::A_WRTE) {
            output += textOf(m->data);
            // The box holds back the next piece until this OKAY.
            send(adb::A_OKAY, localId, *remote);
        } else if (m->command == adb::A_CLSE) {
            return output;
        }
    }
}

bool RawClient::writeStream(uint32_t localId, uint32_t remoteId, std::span<const uint8_t> bytes, size_t piece) {
    // piece must not be 0, or the loop would never advance. 10,000 bytes in pieces of 4096 go out
    // as 4096, 4096 and 1808.
    for (size_t at = 0; at < bytes.size(); at += piece) {
        send(adb::A_WRTE, localId, remoteId, bytes.subspan(at, std::min(piece, bytes.size() - at)));
        for (;;) {
            // Not read(), which would return the messages set aside below over and over.
            auto m = readWire(5s);
            if (!m) return false;
            if (m->command == adb::A_OKAY && m->arg1 == localId) break;
            // Anything else (a sync reply, say) waits for the caller's next read().
            const bool closed = m->command == adb::A_CLSE && m->arg1 == localId;
            pending_.push_back(std::move(*m));
            if (closed) return false;
        }
    }
    return true;
}

// The id is expected to be four characters and is not checked. STAT for "/data" gives 4 + 4 + 5 =
// 13 bytes.
Bytes syncRequest(std::string_view id, std::span<const uint8_t> payload) {
    Bytes out(id.begin(), id.end());
    put32(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes syncRequest(std::string_view id, std::string_view payload) { return syncRequest(id, bytesOf(payload)); }

// The number after DONE is the time, not a length, and no payload follows.
Bytes syncDone(uint32_t mtime) {
    Bytes out = bytesOf("DONE");
    put32(out, mtime);
    return out;
}

}  // namespace kestro::tvbox::testing
