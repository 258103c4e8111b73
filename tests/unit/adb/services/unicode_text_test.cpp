#include "adb/services/unicode_text.h"

#include "adb/services/text_input.h"

#include "tvbox/shell_input.h"

#include "modified_utf7.h"

#include <gtest/gtest.h>


namespace kestro::adb {
namespace {

using testing::decodeModifiedUTF7;

// A paragraph of 2,000 Chinese characters with punctuation, as a search or a message would be.
std::string longChineseParagraph() {
    const std::string sentence = "今天晚上的电视节目很精彩，我们一起看新闻和电影。";  // 24 characters
    std::string text;
    for (int k = 0; k < 83; ++k) text += sentence;
    return text + "再见！好的，明天见。";  // 83 * 24 + 10 = 2,002
}

// Texts that must arrive exactly.
const std::vector<std::string> kTexts = {
    "你好", "你好，世界", "中文 and English", "100% 完成", "it's 好", "a&b", "&-", "😀",
    "&", "&&-&", "a%sb 好", "%s%s好", "'''", "tab\there", "新\n行", "😀😀 😀", "~/台北/日本語",
    longChineseParagraph(),
};

TEST(ModifiedUTF7Test, EncodesAsInTheMailboxNamingRules) {
    struct Case {
        std::string text;
        std::string encoded;
    } cases[] = {
        // The examples of RFC 3501 (IMAP), section 5.1.3.
        {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"台北日本語", "&U,BTF2XlZyyKng-"},
        {"☺!", "&Jjo-!"},
        // "&" is "&-", and nothing else printable is shifted.
        {"&", "&-"},
        {"a&b", "a&-b"},
        {"&-", "&--"},
        {" !\"#$%'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", " !\"#$%'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"},
        {"", ""},
        {"你好", "&T2BZfQ-"},
        {"你好，世界", "&T2BZff8MThZ1TA-"},
        {"中文 and English", "&Ti1lhw- and English"},
        {"100% 完成", "100% &W4xiEA-"},
        {"it's 好", "it's &WX0-"},
        // Beyond the BMP: a surrogate pair.
        {"😀", "&2D3eAA-"},
        // Control characters and DEL do not stand for themselves.
        {"\n", "&AAo-"},
        {"\x7F", "&AH8-"},
        // Invalid UTF-8 becomes U+FFFD, with "," where base64 has "/".
        {"\xFF", "&,,0-"},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeModifiedUTF7(c.text), c.encoded) << c.text;
}

TEST(ModifiedUTF7Test, EveryTextComesBackFromAStrictDecoder) {
    for (const auto& text : kTexts) {
        auto decoded = decodeModifiedUTF7(encodeModifiedUTF7(text));
        ASSERT_TRUE(decoded) << text.substr(0, 40);
        EXPECT_TRUE(*decoded == text) << text.substr(0, 40);
    }
    // A cut-off character arrives as U+FFFD.
    EXPECT_EQ(decodeModifiedUTF7(encodeModifiedUTF7(std::string("\xE4\xBD", 2) + "x")), "\xEF\xBF\xBDx");
}

TEST(ModifiedUTF7Test, PiecesAreShortWholeAndDecodeAlone) {
    for (size_t limit : {8, 9, 10, 13, 50, 200}) {
        for (const auto& text : kTexts) {
            std::string joined;
            for (const auto& piece : encodeModifiedUTF7Pieces(text, limit)) {
                EXPECT_LE(piece.size(), limit) << text.substr(0, 40);
                EXPECT_FALSE(piece.empty());
                auto decoded = decodeModifiedUTF7(piece);
                ASSERT_TRUE(decoded) << piece;
                joined += *decoded;
            }
            EXPECT_TRUE(joined == text) << limit << " " << text.substr(0, 40);
        }
    }
    // Pieces are as long as the limit allows: the paragraph takes few of them.
    const std::string paragraph = longChineseParagraph();
    const size_t encodedSize = encodeModifiedUTF7(paragraph).size();
    EXPECT_LE(encodeModifiedUTF7Pieces(paragraph, 200).size(), encodedSize / 190 + 1);
    EXPECT_EQ(encodeModifiedUTF7Pieces("hello", 200), std::vector<std::string>{"hello"});
    EXPECT_THROW(encodeModifiedUTF7Pieces("x", 7), std::invalid_argument);
}

TEST(UnicodeTextTest, TellsPlainASCIIFromEverythingElse) {
    struct Case {
        std::string text;
        bool plain;
    } cases[] = {
        {"", true}, {"hello world", true}, {"it's 100%", true}, {"tab\tand\nline", true}, {"\x7F", true},
        {"你好", false}, {"café", false}, {"a😀", false}, {"\x80", false}, {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isPlainASCII(c.text), c.plain) << c.text;
}

// What the device's `input text` runs of a command type, in order: each single-quoted argument
// with the shell's quoting undone, as the box's input tool types it.
std::vector<std::string> typedRuns(const std::string& command) {
    std::vector<std::string> runs;
    const std::string start = "input text '";
    for (size_t at = command.find(start); at != std::string::npos; at = command.find(start, at)) {
        at += start.size();
        std::string argument;
        for (;;) {
            size_t quote = command.find('\'', at);
            argument += command.substr(at, quote - at);
            if (command.compare(quote, 4, "'\\''") == 0) {
                argument += '\'';
                at = quote + 4;
            } else {
                at = quote + 1;
                break;
            }
        }
        runs.push_back(tvbox::unescapeInputText(argument));
    }
    return runs;
}

TEST(UnicodeTextTest, OneCommandSelectsTheHelperTypesAndAlwaysSelectsThePreviousMethodAgain) {
    EXPECT_EQ(unicodeTextCommands("你好"),
              std::vector<std::string>{
                  "prev=$(settings get secure default_input_method); "
                  "ime enable io.appium.settings/.UnicodeIME >/dev/null 2>&1; "
                  "ime set io.appium.settings/.UnicodeIME >/dev/null 2>&1 && input text '&T2BZfQ-'; "
                  "rc=$?; ime set \"$prev\" >/dev/null 2>&1; echo KESTRO_TEXT=$rc"});
    // The typing itself is escaped exactly as plain text is.
    for (const std::string text : {"it's 好", "100% 完成", "a%sb 好", "中文 and English"}) {
        auto commands = unicodeTextCommands(text);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_NE(commands[0].find(inputTextCommand(encodeModifiedUTF7(text))), std::string::npos) << commands[0];
    }
    EXPECT_TRUE(unicodeTextCommands("").empty());
}

TEST(UnicodeTextTest, LongTextIsTypedInShortRunsAndSplitIntoCommandsADeviceTakes) {
    // Every command: the remembering and selecting, typing runs only, then the selecting again.
    const std::string head =
        "prev=$(settings get secure default_input_method); ime enable io.appium.settings/.UnicodeIME >/dev/null 2>&1; "
        "ime set io.appium.settings/.UnicodeIME >/dev/null 2>&1 && input text '";
    const std::string tail = "'; rc=$?; ime set \"$prev\" >/dev/null 2>&1; echo KESTRO_TEXT=$rc";
    auto hasShape = [&](const std::string& command) {
        return command.size() > head.size() + tail.size() && command.compare(0, head.size(), head) == 0 &&
               command.compare(command.size() - tail.size(), tail.size(), tail) == 0 &&
               command.find(';', head.size()) == command.size() - tail.size() + 1;
    };
    const std::string paragraph = longChineseParagraph();
    // The worst escapes: every "'" takes four characters, every "%s" a run of its own.
    std::string quotes(600, '\'');
    std::string percents;
    for (int k = 0; k < 300; ++k) percents += "%s";
    for (const auto& text : {paragraph, quotes + "好", percents + "好", paragraph + quotes + percents}) {
        for (size_t limit : {std::numeric_limits<size_t>::max(), size_t{65536}, kMinTextCommandBytes}) {
            const auto commands = unicodeTextCommands(text, limit);
            ASSERT_FALSE(commands.empty());
            std::string typed;
            for (const auto& command : commands) {
                EXPECT_LE(command.size(), limit);
                EXPECT_TRUE(hasShape(command)) << command.substr(0, 300);
                // Each run decodes on its own.
                for (const auto& run : typedRuns(command)) {
                    EXPECT_LE(run.size(), kMaxTypedPerRun);
                    auto decoded = decodeModifiedUTF7(run);
                    ASSERT_TRUE(decoded) << run;
                    typed += *decoded;
                }
            }
            EXPECT_TRUE(typed == text) << limit;
            if (limit == std::numeric_limits<size_t>::max()) {
                EXPECT_EQ(commands.size(), 1u);
            }
        }
    }
    EXPECT_GT(unicodeTextCommands(paragraph, kMinTextCommandBytes).size(), 1u);
    EXPECT_THROW(unicodeTextCommands(percents, 500), std::invalid_argument);
}

}  // namespace
}  // namespace kestro::adb
