#include "platform/utf8.h"

namespace kestro::platform {
namespace {
// Length of the valid sequence starting at `i`, or 0 when the bytes there are not one
// (overlong forms, surrogates and values past U+10FFFF are invalid).
size_t sequenceLength(std::span<const uint8_t> s, size_t i) {
    uint8_t b = s[i];
    if (b < 0x80) return 1;
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) need = 2;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    else return 0;
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        uint8_t c = s[i + k];
        if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
    }
    return need + 1;
}

// How many bytes one replacement character stands for: the maximal prefix of a valid sequence.
size_t invalidLength(std::span<const uint8_t> s, size_t i) {
    uint8_t b = s[i];
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    else return 1;
    size_t k = 1;
    for (; k <= need && i + k < s.size(); ++k) {
        uint8_t c = s[i + k];
        if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
    }
    return k;
}

// Decodes from `bytes` into `out`; returns where an incomplete sequence at the very end starts
// (bytes.size() when there is none), so a caller can hold it back.
size_t decodeInto(std::span<const uint8_t> bytes, std::string& out, bool final) {
    for (size_t i = 0; i < bytes.size();) {
        size_t n = sequenceLength(bytes, i);
        if (n > 0) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
            i += n;
            continue;
        }
        size_t invalid = invalidLength(bytes, i);
        bool lead = bytes[i] >= 0xC2 && bytes[i] <= 0xF4;
        if (!final && lead && i + invalid == bytes.size()) return i;  // a prefix the next piece may complete
        out += "\xEF\xBF\xBD";
        i += invalid;
    }
    return bytes.size();
}
}  // namespace

void UTF8StreamDecoder::decode(std::span<const uint8_t> bytes, std::string& out) {
    std::string joined;
    if (!held_.empty()) {
        joined = std::move(held_) + std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        bytes = std::span(reinterpret_cast<const uint8_t*>(joined.data()), joined.size());
    }
    size_t rest = decodeInto(bytes, out, false);
    held_.assign(reinterpret_cast<const char*>(bytes.data() + rest), bytes.size() - rest);
}

void UTF8StreamDecoder::finish(std::string& out) {
    std::string held = std::move(held_);
    held_.clear();
    decodeInto(std::span(reinterpret_cast<const uint8_t*>(held.data()), held.size()), out, true);
}

bool isValidUTF8(std::span<const uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size();) {
        size_t n = sequenceLength(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string firstCharacters(std::string_view text, size_t count) {
    size_t end = 0;
    for (size_t seen = 0; end < text.size() && seen < count; ++seen) {
        // A lead byte is followed by continuation bytes (10xxxxxx) up to the next character.
        ++end;
        while (end < text.size() && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return std::string(text.substr(0, end));
}

std::string decodeUTF8Lossy(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    decodeInto(bytes, out, true);
    return out;
}

void appendUTF8(std::string& out, char32_t code) {
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = 0xFFFD;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace kestro::platform
