/*
 * Cleans up text that a device printed and judges from it whether a command worked. Lines are
 * decoded, stripped of unshowable characters and trimmed before they are searched for signs of
 * failure, so the matching sees the same text a person would. Separately, a command can be given a
 * trailing echo of its exit status, which is later recognised at the end of the stream and cut out
 * of the output. The functions share no mutable state; the same marker has to be passed when the
 * status is added and when it is looked for.
 */
#include "adb/services/device_output.h"

#include "platform/utf8.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <vector>

namespace kestro::adb {

namespace {

// The exit status written as `digits` (decimal digits only), or nothing when there are none or
// the number does not fit.
std::optional<int> statusNumber(std::string_view digits) {
    int status = 0;
    const char* end = digits.data() + digits.size();
    auto [parsed, error] = std::from_chars(digits.data(), end, status);
    // Digits too large for an int, such as 99999999999, give nothing instead of a wrong status.
    if (digits.empty() || error != std::errc() || parsed != end) return std::nullopt;
    return status;
}

// Relies on `lead` starting a well-formed UTF-8 sequence; a continuation byte would be given a
// wrong length.
size_t sequenceLength(uint8_t lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

bool isReordering(char32_t code) {
    return code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

std::string lowercase(std::string_view text) {
    std::string out(text);
    // Going through unsigned char matters, since std::tolower is undefined for the negative values
    // a plain char may hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "java.lang.NullPointerException: …", "android.os.DeadObjectException", "Caused by: …": a dotted
// Java class name whose last part ends in Exception or Error, alone or before ":".
bool isExceptionLine(std::string_view line) {
    for (std::string_view prefix : {"Caused by: ", "Exception in thread \"main\" "}) {
        if (startsWith(line, prefix)) line.remove_prefix(prefix.size());
    }
    size_t end = line.find_first_of(": ");
    std::string_view name = line.substr(0, end);
    // The name must run to a colon or to the end of the line; one followed by a space is ordinary
    // prose.
    if (end != std::string_view::npos && line[end] != ':') return false;
    size_t dot = name.rfind('.');
    // Without a dot there is no package, so "Error: ..." is left to isErrorLine().
    if (dot == std::string_view::npos || dot == 0) return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '$') return false;
    }
    std::string_view last = name.substr(dot + 1);
    return (last.size() > 9 && last.substr(last.size() - 9) == "Exception") ||
           (last.size() > 5 && last.substr(last.size() - 5) == "Error");
}

// Words that a failing command's output carries, compared in lowercase.
constexpr std::array kFailureWords = {
    "error",       "exception", "permission denied", "not permitted", "not found", "unknown",
    "invalid",     "failed",    "failure",           "cannot",        "can't",     "denied",
    "not allowed", "killed",    "segmentation fault", "aborted",      "no such",   "bad ",
};

// Matches the words anywhere in the line, even inside a longer word, so it is much looser than
// isExceptionLine().
bool isErrorLine(std::string_view line) {
    const std::string lower = lowercase(line);
    return std::any_of(kFailureWords.begin(), kFailureWords.end(),
                       [&](const char* word) { return lower.find(word) != std::string::npos; });
}

bool isUsageLine(std::string_view line) { return lowercase(line).find("usage:") != std::string::npos; }

// Lines that old devices print before every command and that say nothing about it.
bool isNoise(std::string_view line) { return startsWith(line, "WARNING: linker:"); }

}  // namespace

std::string deviceLine(std::string_view text, size_t maxCharacters, Unshowable unshowable) {
    // Decoding first guarantees whole sequences, which lets the loop below read continuation bytes
    // without bounds checks.
    const std::string valid =
        platform::decodeUTF8Lossy(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    // The kept characters, as byte ranges of `valid` (a space stands for a tab or line break).
    std::string kept;
    // Byte offset in `kept` at which each character starts, so that trimming and cutting count
    // characters and never split one.
    std::vector<size_t> starts;
    for (size_t i = 0; i < valid.size();) {
        const size_t length = sequenceLength(static_cast<uint8_t>(valid[i]));
        auto lead = static_cast<uint8_t>(valid[i]);
        // The mask keeps the payload bits of the lead byte. For E4 B8 AD, length 3 gives mask 0x0F
        // and 4, then 0x138, then 0x4E2D.
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) code = code << 6 | (static_cast<uint8_t>(valid[i + k]) & 0x3F);
        // Tested before the control range, which contains these three and would otherwise drop
        // them and join the words around them.
        if (code == '\t' || code == '\n' || code == '\r') {
            starts.push_back(kept.size());
            kept += ' ';
        } else if (!(code < 0x20 || (code >= 0x7F && code < 0xA0) || isReordering(code))) {
            starts.push_back(kept.size());
            kept.append(valid, i, length);
        } else if (unshowable == Unshowable::replaced) {
            starts.push_back(kept.size());
            kept += "\xEF\xBF\xBD";
        }
        i += length;
    }
    size_t first = 0;
    size_t last = starts.size();
    while (first < last && kept[starts[first]] == ' ') ++first;
    while (last > first && kept[starts[last - 1]] == ' ') --last;
    if (first == last) return {};
    // One past the last character has no entry in `starts`, so it maps to the end of `kept`.
    auto byteAt = [&](size_t character) { return character < starts.size() ? starts[character] : kept.size(); };
    if (last - first <= maxCharacters) return kept.substr(starts[first], byteAt(last) - starts[first]);
    // The ellipsis comes on top of the limit: "abcde" with a limit of 3 becomes "abc…".
    return kept.substr(starts[first], byteAt(first + maxCharacters) - starts[first]) + "…";
}

std::optional<std::string> actionFailure(std::string_view output) {
    std::vector<std::string> lines;
    for (size_t begin = 0; begin < output.size();) {
        size_t end = output.find('\n', begin);
        if (end == std::string_view::npos) end = output.size();
        // The output's byte count serves as a limit no line can exceed, so a failure word far into
        // a long line is still found; the final deviceLine() does the shortening.
        std::string line = deviceLine(output.substr(begin, end - begin), output.size());
        if (!line.empty() && !isNoise(line)) lines.push_back(std::move(line));
        begin = end + 1;
    }
    // Returns a pointer into `lines`, which must not change afterwards. Indentation is already
    // trimmed, so a stack frame starts with "at " exactly.
    auto firstOf = [&](bool (*matches)(std::string_view)) -> const std::string* {
        for (const auto& line : lines) {
            // A stack frame repeats what the exception line above it says.
            if (!startsWith(line, "at ") && matches(line)) return &line;
        }
        return nullptr;
    };
    // Each pass covers all lines before a looser test gets its turn: with "Error: x" followed by
    // "java.lang.SecurityException: y", the second line is the one reported.
    const std::string* found = firstOf(isExceptionLine);
    if (!found) found = firstOf(isErrorLine);
    if (!found) found = firstOf(isUsageLine);
    if (!found) return std::nullopt;
    return deviceLine(*found);
}

std::string withStatusMarker(std::string_view command, std::string_view marker) {
    // The semicolon runs echo whether or not the command succeeded, and the device's shell expands
    // $? to the command's status.
    return std::string(command) + "; echo " + std::string(marker) + "$?";
}

MarkedOutput splitStatusMarker(std::string_view output, std::string_view marker) {
    // Searches backwards and moves on to an earlier marker when one is not followed by a proper
    // status. A match at 0 ends the search, because at - 1 would wrap round and start again from
    // the end.
    for (size_t at = output.rfind(marker); at != std::string_view::npos && !marker.empty();
         at = at == 0 ? std::string_view::npos : output.rfind(marker, at - 1)) {
        const size_t digits = at + marker.size();
        size_t end = digits;
        while (end < output.size() && std::isdigit(static_cast<unsigned char>(output[end]))) ++end;
        const std::optional<int> status = statusNumber(output.substr(digits, end - digits));
        if (!status) continue;
        size_t next = end;
        if (next < output.size() && output[next] == '\r') ++next;
        // Other text after the digits, as in "KESTRO_RC=0 x", means this is not a status line.
        if (next < output.size() && output[next] != '\n') continue;
        if (next < output.size()) ++next;
        // Text on both sides is kept: "helloKESTRO_RC=0\n" gives "hello" and status 0.
        return MarkedOutput{std::string(output.substr(0, at)) + std::string(output.substr(next)), *status};
    }
    return MarkedOutput{std::string(output), std::nullopt};
}

bool endsWithStatusLine(std::string_view output, std::string_view marker) {
    // The line break is required because a chunk may end within the number: "KESTRO_RC=1" could
    // still grow into 127.
    if (marker.empty() || !output.ends_with('\n')) return false;
    output.remove_suffix(1);
    if (output.ends_with('\r')) output.remove_suffix(1);
    // Scans back over the digits, so a marker must not itself end in a digit, which would be
    // counted as part of the status.
    size_t digits = output.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(output[digits - 1]))) --digits;
    return output.substr(0, digits).ends_with(marker) && statusNumber(output.substr(digits));
}

}  // namespace kestro::adb
