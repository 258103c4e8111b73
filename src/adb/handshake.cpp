// The handshake of ADBConnection and the banner it ends with.
#include "adb/banner.h"
#include "adb/connection.h"
#include "platform/utf8.h"

#include <algorithm>

namespace kestro::adb {

asio::awaitable<void> ADBConnection::performHandshake() {
    auto self = shared_from_this();
    ADBMessage hello{A_CNXN, kVersion, kMaxPayload, adbCString("host::")};
    co_await sendMessage(std::move(hello));
    bool signatureSent = false;
    bool publicKeySent = false;
    int tokens = 0;
    for (;;) {
        ADBMessage message = co_await readMessage();
        if (message.command == A_CNXN) {
            if (message.arg1 != 0 && message.arg1 < kMinPeerMaxPayload) {
                throw ADBError::connectionFailed(std::string(texts::kPeerMaxPayloadTooSmall) + "（" +
                                                 std::to_string(message.arg1) + " 字节）");
            }
            if (message.arg1 != 0) peerMaxData_ = message.arg1;
            parseBanner(message.data);
            co_return;
        }
        if (message.command != A_AUTH || message.arg0 != kAuthToken) continue;
        // Each token costs an RSA signature. A device asks two or three times; one that keeps
        // asking is not going to let us in, only to keep a core busy.
        if (++tokens > kMaxAuthTokens) throw ADBError::connectionFailed(texts::kTooManyTokens);
        if (signatureSent && !publicKeySent) {
            std::string publicKeyText = key_->publicKeyText();
            ADBMessage publicKey{A_AUTH, kAuthPublicKey, 0, adbCString(publicKeyText)};
            co_await sendMessage(std::move(publicKey));
            publicKeySent = true;
            if (publicKeySent_) publicKeySent_(publicKeyText);
        } else {
            ADBMessage signature{A_AUTH, kAuthSignature, 0, key_->sign(message.data)};
            co_await sendMessage(std::move(signature));
            signatureSent = true;
        }
    }
}

std::optional<std::string> bannerModel(std::span<const uint8_t> payload) {
    // A model is a name for a list; a box that announces megabytes of it would only fill the
    // settings file and slow every read of it.
    constexpr size_t kMaxModelCharacters = 128;
    if (!platform::isValidUTF8(payload)) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    constexpr std::string_view prefix = "ro.product.model=";
    for (size_t start = 0; start <= text.size();) {
        size_t end = std::min(text.find(';', start), text.size());
        std::string_view part = text.substr(start, end - start);
        if (part.substr(0, prefix.size()) == prefix) return platform::firstCharacters(part.substr(prefix.size()), kMaxModelCharacters);
        start = end + 1;
    }
    return std::nullopt;
}

std::vector<std::string> bannerFeatures(std::span<const uint8_t> payload) {
    // A device lists a few dozen short names; a banner that lists more is not believed further.
    constexpr size_t kMaxFeatures = 256;
    std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    constexpr std::string_view prefix = "features=";
    std::vector<std::string> features;
    for (size_t start = text.find("::") == std::string_view::npos ? 0 : text.find("::") + 2; start <= text.size();) {
        const size_t end = std::min(text.find(';', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        if (part.starts_with(prefix)) {
            const std::string_view list = part.substr(prefix.size());
            for (size_t at = 0; at < list.size() && features.size() < kMaxFeatures;) {
                const size_t comma = std::min(list.find(',', at), list.size());
                if (comma > at) features.emplace_back(list.substr(at, comma - at));
                at = comma + 1;
            }
            break;
        }
        start = end + 1;
    }
    return features;
}

void ADBConnection::parseBanner(std::span<const uint8_t> payload) {
    auto features = bannerFeatures(payload);
    auto model = bannerModel(payload);
    std::lock_guard lock(lock_);
    features_ = std::move(features);
    if (model) deviceModel_ = std::move(*model);
}

bool ADBConnection::hasFeature(std::string_view name) const {
    std::lock_guard lock(lock_);
    return std::find(features_.begin(), features_.end(), name) != features_.end();
}

}  // namespace kestro::adb
