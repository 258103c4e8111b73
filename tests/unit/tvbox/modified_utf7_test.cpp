#include "tvbox/modified_utf7.h"

#include <gtest/gtest.h>

#include <utility>

namespace kestro::tvbox {
namespace {

TEST(ModifiedUtf7, DecodesWhatTheHelperInputMethodDecodes) {
    const std::pair<std::string, std::string> cases[] = {
        // RFC 3501's example mailbox name, and plain text that passes unchanged
        {"~peter/mail/&U,BTFw-/&ZeVnLIqe-", "~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        {"hello world 100%", "hello world 100%"},
        {"&-", "&"},
        {"a&-b&-&-", "a&b&&"},
        {"&T2BZfQ-", "\xE4\xBD\xA0\xE5\xA5\xBD"},                              // 你好
        {"&T2BZff8MThZ1TA-", "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C"},  // 你好，世界
        {"it's &WX0-", "it's \xE5\xA5\xBD"},
        {"&2D3eAA-", "\xF0\x9F\x98\x80"},                                      // 😀, a surrogate pair
        {"&AGEAYgBj-", "abc"},
        // runs that do not decode are typed as they came
        {"&T2BZfQ", "&T2BZfQ"},        // no closing "-"
        {"&!!-", "&!!-"},              // outside the alphabet
        {"&T2B/fQ-", "&T2B/fQ-"},      // "/" is "," in this form
        {"&AA-", "&AA-"},              // half a code unit
        {"&2D0-", "&2D0-"},            // an unpaired high surrogate
        {"&T2BZfR-", "&T2BZfR-"},      // bits left over that are not zero
        {"x&T2BZfQ-&-y", "x\xE4\xBD\xA0\xE5\xA5\xBD&y"},
    };
    for (const auto& [encoded, text] : cases) {
        EXPECT_EQ(decodeModifiedUtf7(encoded), text) << encoded;
    }
}

}  // namespace
}  // namespace kestro::tvbox
