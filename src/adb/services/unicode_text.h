#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::adb {

// The helper app on the TV that types any Unicode text: its package, and its input method, which
// decodes what `input text` types from IMAP's modified UTF-7.
inline constexpr const char* kHelperPackage = "io.appium.settings";
inline constexpr const char* kUnicodeInputMethod = "io.appium.settings/.UnicodeIME";

// The line that ends a Unicode text command's output: the marker and the typing's exit status.
inline constexpr const char* kTextStatusMarker = "KESTRO_TEXT=";

// At most this many characters are typed by one `input text` run. The device's input tool sends
// one key event per character, and runs of a few hundred are what it handles reliably; longer
// texts go as several runs in a row.
inline constexpr size_t kMaxTypedPerRun = 200;

// Every command of unicodeTextCommands() fits in this many bytes, the least payload any device
// takes (4,096) less the "shell:" service prefix and its terminating zero.
inline constexpr size_t kMinTextCommandBytes = 4096 - 7;

// Whether every byte of the text is ASCII: such text is typed as it is, without the helper.
bool isPlainASCII(std::string_view text);

// The code points of a UTF-8 text; every invalid or incomplete sequence is one U+FFFD.
std::u32string codePoints(std::string_view utf8);

// The text in IMAP's modified UTF-7: printable ASCII (0x20 to 0x7E) stands for itself, except "&",
// which is "&-"; every run of other characters is their UTF-16 (a surrogate pair for a character
// beyond the BMP) in base64 with "," for "/" and no padding, between "&" and "-".
std::string encodeModifiedUTF7(std::string_view utf8);

// The text cut into pieces of whole characters, each encoded on its own and at most `maxEncoded`
// characters long (at least 8, the longest one character can be). Each piece decodes alone, so the
// pieces can be typed by separate runs.
std::vector<std::string> encodeModifiedUTF7Pieces(std::string_view utf8, size_t maxEncoded);

// The shell commands that type `text` through the helper input method. Each one remembers the
// active input method, enables and selects the helper, types its share of the text in runs of at
// most kMaxTypedPerRun characters (escaped as inputTextCommand() escapes) joined by "&&", so that a
// failed run stops the rest, selects the remembered method again whatever happened, and ends its
// output with kTextStatusMarker and the typing's exit status:
//
//   prev=$(settings get secure default_input_method); ime enable H >/dev/null 2>&1;
//   ime set H >/dev/null 2>&1 && input text '…' && input text '…'; rc=$?;
//   ime set "$prev" >/dev/null 2>&1; echo KESTRO_TEXT=$rc
//
// (one line). Nothing is typed when the helper cannot be selected. The text needs more than one
// command only when one would be longer than `maxCommandBytes` (a device takes a command of at most
// its largest message payload). One run, however its text escapes, fits in kMinTextCommandBytes;
// a smaller bound that one run does not fit throws std::invalid_argument. An empty text needs no
// command.
std::vector<std::string> unicodeTextCommands(std::string_view text,
                                             size_t maxCommandBytes = std::numeric_limits<size_t>::max());

}  // namespace kestro::adb
