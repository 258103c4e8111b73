#include "adb/message_decoder.h"

#include "adb/error.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestro::adb {

// Runs one step of decoding; a failed check fails the decoder for good.
template <class F>
auto MessageDecoder::checked(F step) {
    if (error_) std::rethrow_exception(error_);
    try {
        return step();
    } catch (...) {
        error_ = std::current_exception();
        throw;
    }
}

std::span<uint8_t> MessageDecoder::buffer() {
    if (error_ || finished_) return {};
    if (headerFilled_ < kHeaderSize) return std::span<uint8_t>(header_).subspan(headerFilled_);
    // Room is made as the payload arrives, so a device that announces a large payload and sends
    // little of it costs only what it sent.
    size_t want = std::min<size_t>(parsed_.length - payloadFilled_, kReceiveStep);
    if (payload_.size() < payloadFilled_ + want) payload_.resize(payloadFilled_ + want);
    return std::span<uint8_t>(payload_).subspan(payloadFilled_, want);
}

void MessageDecoder::commit(size_t count) {
    if (error_) std::rethrow_exception(error_);
    if (count == 0) return;
    if (headerFilled_ < kHeaderSize) {
        headerFilled_ += count;
        if (headerFilled_ < kHeaderSize) return;
        parsed_ = checked([this] { return parseHeader(header_, maxPayload_); });
        payload_.clear();
        payloadFilled_ = 0;
    } else {
        payloadFilled_ += count;
    }
    finished_ = payloadFilled_ == parsed_.length;
}

std::optional<ADBMessage> MessageDecoder::next() {
    if (!finished_) return std::nullopt;
    finished_ = false;
    headerFilled_ = 0;
    payloadFilled_ = 0;
    return checked([this] { return finishMessage(parsed_, std::exchange(payload_, {})); });
}

std::vector<ADBMessage> MessageDecoder::feed(std::span<const uint8_t> bytes) {
    std::vector<ADBMessage> messages;
    while (!bytes.empty()) {
        auto space = buffer();
        size_t n = std::min(space.size(), bytes.size());
        if (n > 0) std::memcpy(space.data(), bytes.data(), n);
        commit(n);
        bytes = bytes.subspan(n);
        if (auto message = next()) messages.push_back(std::move(*message));
    }
    return messages;
}

}  // namespace kestro::adb
