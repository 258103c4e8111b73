#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace kestro::apk {

// A compiled AndroidManifest.xml that cannot be read. The text says what is wrong; the kind tells
// apart what a package manager words differently.
class ManifestError : public std::runtime_error {
public:
    enum class Kind {
        notBinaryXml,    // not Android's binary XML at all (a text manifest, or no manifest)
        malformed,       // binary XML that is damaged, or whose first element is not `manifest`
        badPackageName,  // a `manifest` without a package name, or with one Android does not take
    };
    ManifestError(Kind kind, const std::string& text, std::string packageName = {})
        : std::runtime_error(text), kind_(kind), packageName_(std::move(packageName)) {}
    Kind kind() const { return kind_; }
    // The name the manifest gave (badPackageName), as written.
    const std::string& packageName() const { return packageName_; }

private:
    Kind kind_;
    std::string packageName_;
};

// What the root element of a package's manifest says about the package.
struct ManifestInfo {
    std::string packageName;
    // android:versionCode, with android:versionCodeMajor in the upper 32 bits when it is given (the
    // package manager's long version code). Nothing when the manifest gives none or refers to a
    // resource for it.
    std::optional<int64_t> versionCode;
    // android:versionName; nothing when absent or a reference to a resource (@string/…), which
    // only the package's resource table could resolve.
    std::optional<std::string> versionName;
};

// Resource ids of the android: attributes read here. The package manager finds them by id, so a
// manifest whose attribute names were stripped still says what they are.
inline constexpr uint32_t kVersionCodeAttribute = 0x0101021B;
inline constexpr uint32_t kVersionNameAttribute = 0x0101021C;
inline constexpr uint32_t kVersionCodeMajorAttribute = 0x01010576;
inline constexpr const char* kAndroidNamespace = "http://schemas.android.com/apk/res/android";

// Reads the `manifest` start element of a manifest in Android's binary XML form (the file's chunk,
// its string pool, its resource map, then the element chunks) and returns its `package`,
// `versionCode` and `versionName`. The document is untrusted: every chunk is bounds-checked
// against the one around it. Throws ManifestError when the document is not binary XML, is damaged
// before the element is complete, its first element is not `manifest`, or the package name is
// missing or not a valid package name.
ManifestInfo readBinaryManifest(std::span<const uint8_t> document);

}  // namespace kestro::apk
