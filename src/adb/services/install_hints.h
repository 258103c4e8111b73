#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::adb {

// A one-line hint, in the words a person is shown, for the first package manager failure code in
// `failureText` that has one ("INSTALL_FAILED_INSUFFICIENT_STORAGE", "INSTALL_PARSE_FAILED_NOT_APK",
// …). Nothing when the text names no such code. The verdict text itself is not changed; the hint
// goes below it.
std::optional<std::string> installHint(std::string_view failureText);

// The package that an "update incompatible" failure names, for uninstalling it before trying again:
// "Package PKG signatures do not match …" or "Existing package PKG signatures do not match …".
// Nothing when the text is not such a failure or the name is not a valid package name, so that
// what comes back can stand in a command line.
std::optional<std::string> incompatiblePackage(std::string_view failureText);

}  // namespace kestro::adb
