/*
 * Checks that an MD5 digest comes out as upper-case hex pairs joined by colons, and that the text
 * of a public key gives the digest of its decoded first word, or nothing when that word is empty
 * or is not Base64.
 */
#include "keys/md5_fingerprint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestro::keys {
namespace {

TEST(Md5FingerprintTest, KnownDigestsInTheFormATvShows) {
    const std::string abc = "abc";
    EXPECT_EQ(md5Fingerprint({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()}),
              "90:01:50:98:3C:D2:4F:B0:D6:96:3F:7D:28:E1:7F:72");
    // Empty input has a digest too, so it gives a text and not an error.
    EXPECT_EQ(md5Fingerprint({}), "D4:1D:8C:D9:8F:00:B2:04:E9:80:09:98:EC:F8:42:7E");
}

// The text a device is sent is "<Base64> name": only the decoded first word counts.
TEST(Md5FingerprintTest, APublicKeyTextIsDigestedAsItsDecodedKey) {
    // YWJj is the Base64 of "abc", so the first three rows expect the digest of the test above,
    // whether the word ends at a space, at a tab or with the text.
    const struct {
        const char* text;
        std::optional<std::string> fingerprint;
    } cases[] = {
        {"YWJj kestro@ios", "90:01:50:98:3C:D2:4F:B0:D6:96:3F:7D:28:E1:7F:72"},
        {"YWJj", "90:01:50:98:3C:D2:4F:B0:D6:96:3F:7D:28:E1:7F:72"},
        {"YWJj\tother@host", "90:01:50:98:3C:D2:4F:B0:D6:96:3F:7D:28:E1:7F:72"},
        {"", std::nullopt},
        {" kestro@ios", std::nullopt},
        {"not*base64 kestro@ios", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(publicKeyMD5Fingerprint(c.text), c.fingerprint) << c.text;
}

}  // namespace
}  // namespace kestro::keys
