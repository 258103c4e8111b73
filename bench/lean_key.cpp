// The low-level RSA calls below are deprecated in OpenSSL 3 in favour of the provider interface,
// whose set-up cost is what this prototype measures without.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "lean_key.h"

#include "keys/key_manager.h"
#include "platform/app_dirs.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <sys/random.h>

#include <cstring>
#include <stdexcept>

namespace kestro::bench {

namespace {
// DigestInfo of SHA-1 in front of the 20-byte digest: PKCS#1 v1.5, as ADB devices check it.
constexpr uint8_t kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03,
                                       0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const { Free(p); }
};
using Number = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Context = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;

Number number() { return Number(BN_new()); }

void fill(std::vector<uint8_t>& bytes) {
    // getrandom() may return fewer bytes than asked for, so the loop goes on from where the last
    // call stopped.
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (n < 0) throw std::runtime_error("getrandom failed");
        done += static_cast<size_t>(n);
    }
}
}  // namespace

struct LeanKey::State {
    std::unique_ptr<RSA, Deleter<RSA_free>> rsa;
};

LeanKey::LeanKey(const std::filesystem::path& keyFile) : state_(std::make_unique<State>()) {
    // Must come before any other OpenSSL call: a configuration that has already been loaded is not
    // undone by this flag.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    auto bytes = platform::readWholeFile(keyFile);
    if (!bytes) throw std::runtime_error("cannot read " + keyFile.string());
    const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
    state_->rsa.reset(d2i_RSAPrivateKey(nullptr, &data, static_cast<long>(bytes->size())));
    if (!state_->rsa) throw std::runtime_error(keyFile.string() + " holds no RSA key");
    // Blinded here, with getrandom(): OpenSSL's own blinding would start its random generator.
    RSA_set_flags(state_->rsa.get(), RSA_FLAG_NO_BLINDING);
}

LeanKey::~LeanKey() = default;

std::vector<uint8_t> LeanKey::sign(std::span<const uint8_t> token) {
    RSA* rsa = state_->rsa.get();
    const size_t size = static_cast<size_t>(RSA_size(rsa));
    // The token is taken as the SHA-1 digest itself and is not hashed again. The 11 bytes are 00
    // 01, at least eight FF and the closing 00, so the modulus needs 15 + 20 + 11 = 46 bytes or
    // more.
    if (token.size() != 20 || size < sizeof kSha1DigestInfo + 20 + 11) throw std::runtime_error("cannot sign this token");
    // 00 01 FF… 00 DigestInfo digest
    std::vector<uint8_t> encoded(size, 0xFF);
    encoded[0] = 0x00;
    encoded[1] = 0x01;
    // With a 256-byte modulus, info is 256 - 20 - 15 = 221: FF fills bytes 2 to 219, the 00 is at
    // 220 and the digest starts at 236.
    const size_t info = size - 20 - sizeof kSha1DigestInfo;
    encoded[info - 1] = 0x00;
    std::memcpy(&encoded[info], kSha1DigestInfo, sizeof kSha1DigestInfo);
    std::memcpy(&encoded[size - 20], token.data(), 20);

    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    RSA_get0_key(rsa, &n, &e, nullptr);
    Context context(BN_CTX_new());
    Number m = number(), r = number(), rInverse = number(), blinded = number(), check = number();
    BN_bin2bn(encoded.data(), static_cast<int>(size), m.get());
    std::vector<uint8_t> random(size);
    bool ok = false;
    // r must be nonzero and have an inverse modulo n, or the blinding could not be undone. After
    // four failed draws ok stays false, which skips the later steps and ends in the throw.
    for (int attempt = 0; attempt < 4 && !ok; ++attempt) {
        fill(random);
        ok = BN_bin2bn(random.data(), static_cast<int>(size), r.get()) && BN_mod(r.get(), r.get(), n, context.get()) &&
             !BN_is_zero(r.get()) && BN_mod_inverse(rInverse.get(), r.get(), n, context.get()) != nullptr;
    }
    ok = ok && BN_mod_exp(blinded.get(), r.get(), e, n, context.get()) &&
         BN_mod_mul(blinded.get(), blinded.get(), m.get(), n, context.get());
    std::vector<uint8_t> in(size), out(size);
    // BN_bn2binpad keeps leading zeros, since RSA_NO_PADDING wants input exactly as long as the
    // modulus.
    ok = ok && BN_bn2binpad(blinded.get(), in.data(), static_cast<int>(size)) == static_cast<int>(size) &&
         RSA_private_encrypt(static_cast<int>(size), in.data(), out.data(), rsa, RSA_NO_PADDING) ==
             static_cast<int>(size);
    Number s = number();
    // With n = 33, e = 3, d = 7, m = 2 and r = 5, blinded is 26·2 mod 33 = 19 and its private
    // power is 13; times rInverse 20 that gives 29, which is 2⁷ mod 33, and 29³ mod 33 is 2 again.
    ok = ok && BN_bin2bn(out.data(), static_cast<int>(size), s.get()) &&
         BN_mod_mul(s.get(), s.get(), rInverse.get(), n, context.get()) &&
         BN_mod_exp(check.get(), s.get(), e, n, context.get()) && BN_cmp(check.get(), m.get()) == 0;
    std::vector<uint8_t> signature(size);
    ok = ok && BN_bn2binpad(s.get(), signature.data(), static_cast<int>(size)) == static_cast<int>(size);
    if (!ok) throw std::runtime_error("the RSA signature failed");
    return signature;
}

// This text describes the manager's key, so it fits signatures made here only if the key file
// holds that same key.
std::string LeanKey::publicKeyText() { return keys::ADBKeyManager::shared().publicKeyText(); }

}  // namespace kestro::bench
