/*
 * Explains a failed install by searching the package manager's text for codes and phrases it
 * knows. One function turns the first known code into a hint for the user; the other extracts the
 * name of the installed package whose signatures clash with the new one. Both only read the text
 * they are given and return nothing when they recognise nothing, so a caller can still show the
 * original message.
 */
#include "adb/services/install_hints.h"

#include "apk/package_name.h"

#include <utility>

namespace kestro::adb {

namespace {

// Shared by the hint table and incompatiblePackage(), so both react to the same code.
constexpr std::string_view kUpdateIncompatible = "INSTALL_FAILED_UPDATE_INCOMPATIBLE";

// Codes and their hints. Codes of one cause share a hint.
constexpr std::pair<std::string_view, std::string_view> kHints[] = {
    {"INSTALL_FAILED_INSUFFICIENT_STORAGE", "盒子的存储空间不够：删掉一些不用的应用或文件后再装"},
    {kUpdateIncompatible, "盒子上已有签名不同的同名应用：先卸载旧的应用再装"},
    {"INSTALL_FAILED_VERSION_DOWNGRADE", "盒子上装的版本比这个安装包新：要装旧版本，请先卸载盒子上的版本"},
    {"INSTALL_FAILED_OLDER_SDK", "盒子的 Android 版本太旧，装不了这个应用"},
    {"INSTALL_FAILED_NO_MATCHING_ABIS", "这个安装包不是为盒子的处理器做的：请找适合这台盒子的版本"},
    {"INSTALL_FAILED_CPU_ABI_INCOMPATIBLE", "这个安装包不是为盒子的处理器做的：请找适合这台盒子的版本"},
    {"INSTALL_PARSE_FAILED_NO_CERTIFICATES", "这个安装包没有签名，盒子不装没签名的应用"},
    {"INSTALL_PARSE_FAILED_INCONSISTENT_CERTIFICATES", "这个安装包的签名不完整，可能已经损坏：请重新下载"},
    {"INSTALL_PARSE_FAILED_CERTIFICATE_ENCODING", "这个安装包的签名不完整，可能已经损坏：请重新下载"},
    {"INSTALL_FAILED_INVALID_APK", "这不是一个完好的安装包，可能已经损坏：请重新下载"},
    {"INSTALL_PARSE_FAILED_NOT_APK", "这不是一个完好的安装包，可能已经损坏：请重新下载"},
    {"INSTALL_PARSE_FAILED_BAD_MANIFEST", "这不是一个完好的安装包，可能已经损坏：请重新下载"},
    {"INSTALL_PARSE_FAILED_MANIFEST_MALFORMED", "这不是一个完好的安装包，可能已经损坏：请重新下载"},
    {"INSTALL_PARSE_FAILED_MANIFEST_EMPTY", "这不是一个完好的安装包，可能已经损坏：请重新下载"},
    {"INSTALL_PARSE_FAILED_UNEXPECTED_EXCEPTION", "这不是一个完好的安装包，可能已经损坏：请重新下载"},
    {"INSTALL_FAILED_TEST_ONLY", "这是只给开发测试用的安装包，盒子不让直接装：请用正式版本"},
    {"INSTALL_FAILED_USER_RESTRICTED", "盒子关掉了从外部安装应用：请在盒子的设置里允许安装未知来源的应用后再试"},
    {"INSTALL_FAILED_VERIFICATION_FAILURE", "盒子的安全检查没有通过这个安装包：请确认它来自可信的地方"},
    {"INSTALL_FAILED_VERIFICATION_TIMEOUT", "盒子的安全检查没有通过这个安装包：请确认它来自可信的地方"},
    {"INSTALL_FAILED_DUPLICATE_PERMISSION", "这个应用的权限和盒子上另一个应用冲突：先卸载那个应用再装"},
    {"INSTALL_FAILED_ALREADY_EXISTS", "盒子上已经装了这个应用：先卸载它再装"},
};

// Defines where a code token ends: in "INSTALL_FAILED_OLDER_SDK: Requires", the colon closes it.
bool isCodeCharacter(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

std::optional<std::string> installHint(std::string_view failureText) {
    // Every code token, whole ("INSTALL_FAILED_OLDER_SDK" is not "INSTALL_FAILED_OLDER_SDK_X"), in
    // the order the text names them.
    for (size_t at = 0; (at = failureText.find("INSTALL_", at)) != std::string_view::npos;) {
        // A code character just before the match means it lies inside a longer word, as in
        // "PRE_INSTALL_FAILED"; moving on by one keeps find() from returning the same place.
        if (at > 0 && isCodeCharacter(failureText[at - 1])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < failureText.size() && isCodeCharacter(failureText[end])) ++end;
        const std::string_view code = failureText.substr(at, end - at);
        for (const auto& [known, hint] : kHints) {
            if (known == code) return std::string(hint);
        }
        // An unknown code does not end the search, so a known one later in the text still gives
        // its hint. `end` is past "INSTALL_" at least, so the loop always advances.
        at = end;
    }
    return std::nullopt;
}

std::optional<std::string> incompatiblePackage(std::string_view failureText) {
    if (failureText.find(kUpdateIncompatible) == std::string_view::npos) return std::nullopt;
    // "Package NAME signatures do not match the previously installed version; ignoring!" and, on
    // newer systems, "Existing package NAME signatures do not match newer version; ignoring!".
    constexpr std::string_view after = " signatures do not match";
    // The search is case-sensitive, so "Package " does not match inside "Existing package "; each
    // wording needs its own entry.
    for (std::string_view before : {"Existing package ", "Package "}) {
        size_t at = failureText.find(before);
        if (at == std::string_view::npos) continue;
        const size_t begin = at + before.size();
        const size_t end = failureText.find(' ', begin);
        // The name runs to the next space and counts only if the expected phrase follows at once.
        // In "Package com.example.tv signatures do not match", the name spans positions 8 to 22,
        // end excluded.
        if (end == std::string_view::npos || failureText.substr(end, after.size()) != after) continue;
        const std::string_view name = failureText.substr(begin, end - begin);
        // The name is cut from free text, so it is checked before a caller gets it; uninstall()
        // throws on an invalid one.
        if (apk::isValidPackageName(name)) return std::string(name);
    }
    return std::nullopt;
}

}  // namespace kestro::adb
