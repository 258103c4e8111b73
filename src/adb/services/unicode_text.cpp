/*
 * Turns text into shell commands that type it using printable ASCII alone. The UTF-8 is repaired
 * and split into code points, these are cut into pieces and encoded, each piece becomes one
 * escaped typing run, and runs are packed into a command until the next would pass the byte bound.
 * The piece cutter predicts encoded lengths instead of encoding on trial, so its arithmetic and
 * the encoder must change together. Nothing is shared between calls.
 */
#include "adb/services/unicode_text.h"

#include "adb/services/text_input.h"
#include "platform/utf8.h"

#include <stdexcept>

namespace kestro::adb {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

bool standsForItself(char32_t code) { return code >= 0x20 && code <= 0x7E; }

// Must agree with appendShifted(), which writes two units from 0x10000 up and one below; otherwise
// the predicted piece lengths are wrong.
size_t unitsOf(char32_t code) { return code >= 0x10000 ? 2 : 1; }

// Length of a shifted run of `units` UTF-16 units: "&", the base64 digits, "-".
size_t shiftedLength(size_t units) { return units == 0 ? 0 : 2 + (units * 16 + 5) / 6; }

// Appends one run of characters that do not stand for themselves.
void appendShifted(std::string& out, const std::u32string& run) {
    std::vector<uint8_t> bytes;  // UTF-16, big-endian
    for (char32_t code : run) {
        if (code >= 0x10000) {
            // U+1F600 leaves v = 0xF600: the top ten bits, 0x3D, give 0xD83D and the low ten,
            // 0x200, give 0xDE00.
            char32_t v = code - 0x10000;
            char16_t high = static_cast<char16_t>(0xD800 + (v >> 10));
            char16_t low = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
            bytes.insert(bytes.end(), {static_cast<uint8_t>(high >> 8), static_cast<uint8_t>(high),
                                       static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(low)});
        } else {
            bytes.insert(bytes.end(), {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)});
        }
    }
    out += '&';
    // Bits already written are never cleared: they move up and out of the unsigned word, and the
    // mask picks the six wanted. U+00E9 is the bytes 00 E9, so the digits are 0 and 14, then the
    // four bits left over are padded to 36: "&AOk-".
    uint32_t bits = 0;
    int count = 0;
    for (uint8_t b : bytes) {
        bits = bits << 8 | b;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += kBase64[(bits >> count) & 0x3F];
        }
    }
    if (count > 0) out += kBase64[(bits << (6 - count)) & 0x3F];  // the last bits, padded with zeros
    out += '-';
}

std::string encode(const std::u32string& codes) {
    std::string out;
    std::u32string run;
    for (char32_t code : codes) {
        if (!standsForItself(code)) {
            run += code;
            continue;
        }
        // The open run has to be written before the character that ends it, or the order of the
        // text would change.
        if (!run.empty()) appendShifted(out, run), run.clear();
        out += code == '&' ? std::string("&-") : std::string(1, static_cast<char>(code));
    }
    // A run at the end of the text gets its closing "-" too, so a piece never leaves a shift open
    // for the next one.
    if (!run.empty()) appendShifted(out, run);
    return out;
}

}  // namespace

bool isPlainASCII(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::u32string codePoints(std::string_view utf8) {
    // The loop below reads continuation bytes without a bounds check, so it depends on this step
    // leaving only complete, valid sequences.
    const std::string valid = platform::decodeUTF8Lossy(std::span(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size()));
    std::u32string codes;
    codes.reserve(valid.size());
    for (size_t i = 0; i < valid.size();) {
        auto lead = static_cast<uint8_t>(valid[i]);
        size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4. E4 B8 AD starts as 4, becomes 0x138 and ends as 0x4E2D.
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) code = code << 6 | (static_cast<uint8_t>(valid[i + k]) & 0x3F);
        codes += code;
        i += length;
    }
    return codes;
}

std::string encodeModifiedUTF7(std::string_view utf8) { return encode(codePoints(utf8)); }

std::vector<std::string> encodeModifiedUTF7Pieces(std::string_view utf8, size_t maxEncoded) {
    // A character beyond the BMP alone: "&" + 6 digits + "-".
    if (maxEncoded < 8) throw std::invalid_argument("a piece of modified UTF-7 needs room for 8 characters");
    std::vector<std::string> pieces;
    std::u32string piece;
    size_t closed = 0;  // encoded length of the piece up to its open shifted run
    size_t open = 0;    // UTF-16 units in that run
    for (char32_t code : codePoints(utf8)) {
        // These hold the lengths as they would be with this character added. The open run is
        // measured afresh each time because its digits are rounded up as a whole: one unit takes 5
        // characters, two take 8 and not 10.
        size_t nextClosed = closed;
        size_t nextOpen = open;
        if (standsForItself(code)) {
            nextClosed += shiftedLength(open) + (code == '&' ? 2 : 1);
            nextOpen = 0;
        } else {
            nextOpen += unitsOf(code);
        }
        // A single character always fits, since the bound is at least 8, so a cut is needed only
        // when the piece already holds something.
        if (!piece.empty() && nextClosed + shiftedLength(nextOpen) > maxEncoded) {
            pieces.push_back(encode(piece));
            piece.clear();
            closed = 0;
            open = 0;
            // The character now opens the new piece, so its cost is counted again from nothing;
            // one that joined a shifted run before needs a run of its own here.
            nextClosed = standsForItself(code) ? (code == '&' ? 2 : 1) : 0;
            nextOpen = standsForItself(code) ? 0 : unitsOf(code);
        }
        piece += code;
        closed = nextClosed;
        open = nextOpen;
    }
    if (!piece.empty()) pieces.push_back(encode(piece));
    return pieces;
}

std::vector<std::string> unicodeTextCommands(std::string_view text, size_t maxCommandBytes) {
    const std::string helper = kUnicodeInputMethod;
    // The ";" after enabling lets the command go on if that step fails, while the "&&" after
    // selecting makes the typing depend on it. A failed selection therefore also reaches rc, as
    // the status of the whole chain.
    const std::string prefix = "prev=$(settings get secure default_input_method); ime enable " + helper +
                               " >/dev/null 2>&1; ime set " + helper + " >/dev/null 2>&1 && ";
    const std::string suffix =
        std::string("; rc=$?; ime set \"$prev\" >/dev/null 2>&1; echo ") + kTextStatusMarker + "$rc";

    std::vector<std::string> commands;
    std::string runs;
    for (const auto& piece : encodeModifiedUTF7Pieces(text, kMaxTypedPerRun)) {
        std::string run = inputTextCommand(piece);
        // Measured after escaping, which can make a run much longer than its piece. The throw
        // discards the commands built so far, so a caller never gets part of the text.
        if (prefix.size() + run.size() + suffix.size() > maxCommandBytes) {
            throw std::invalid_argument("a text command does not fit in " + std::to_string(maxCommandBytes) + " bytes");
        }
        // The 4 is the length of the " && " that would join this run to those before it.
        if (!runs.empty() && prefix.size() + runs.size() + 4 + run.size() + suffix.size() > maxCommandBytes) {
            commands.push_back(prefix + runs + suffix);
            runs.clear();
        }
        runs += (runs.empty() ? "" : " && ") + run;
    }
    if (!runs.empty()) commands.push_back(prefix + runs + suffix);
    return commands;
}

}  // namespace kestro::adb
