/*
 * Turns the text typed for a device into a host and a port, or throws an AddressError that tells
 * the user in Chinese what is wrong. parseDeviceAddress trims the text and then takes one of two
 * paths: a leading bracket leads to asio's IPv6 parser, while other text is split at its colon, if
 * it has one, and goes to checkIPv4 when the host is only digits and dots, or else to checkName.
 * The checkers return no result; they throw or let the host through as typed. The port is parsed
 * before the host is checked, so when both are wrong the port is reported.
 */
#include "adb/address.h"

#include "adb/services/device_output.h"

#include <arpa/inet.h>

#include <asio/ip/address_v6.hpp>

#include <algorithm>
#include <charconv>
#include <vector>

namespace kestro::adb {

namespace {

constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxLabelLength = 63;
constexpr size_t kShownPart = 24;  // characters of a wrong part quoted back

[[noreturn]] void wrongAddress(const std::string& what) { throw AddressError("地址不对：" + what); }
[[noreturn]] void wrongPort(const std::string& what) { throw AddressError("端口不对：" + what); }

std::string quoted(std::string_view part) { return "“" + deviceLine(part, kShownPart) + "”"; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

uint16_t parsePort(std::string_view text) {
    if (text.empty()) wrongPort("冒号后面没有端口号");
    for (char c : text) {
        if (!isDigit(c)) wrongPort(quoted(text) + "不是数字");
    }
    unsigned long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for unsigned long comes back as an error instead of wrapping round.
    // Leading zeros are accepted: "0080" gives 80.
    if (error != std::errc() || value < 1 || value > 65535) wrongPort(quoted(text) + "不在 1 到 65535 之间");
    return static_cast<uint16_t>(value);
}

// Four decimal parts of 0 to 255 without leading zeros: resolvers read "010" as octal and
// "192.168.1" as 192.168.0.1, which is never what a person means.
void checkIPv4(std::string_view text) {
    // The caller passes only digits and dots. Empty parts are kept, so "1.2.3." splits into four
    // with the last one empty, which the count alone would let through.
    std::vector<std::string_view> parts;
    for (size_t begin = 0;;) {
        size_t end = text.find('.', begin);
        if (end == std::string_view::npos) end = text.size();
        parts.push_back(text.substr(begin, end - begin));
        if (end == text.size()) break;
        begin = end + 1;
    }
    auto empty = [](std::string_view part) { return part.empty(); };
    if (parts.size() != 4 || std::any_of(parts.begin(), parts.end(), empty)) {
        wrongAddress("IPv4 地址要有四段数字，例如 192.168.1.20");
    }
    for (std::string_view part : parts) {
        // The length is tested first, so std::stoi gets at most three digits and cannot overflow.
        if (part.size() > 3 || std::stoi(std::string(part)) > 255) wrongAddress(quoted(part) + "超过了 255");
        if (part.size() > 1 && part[0] == '0') wrongAddress(quoted(part) + "不能以 0 开头");
    }
}

void checkName(std::string_view name) {
    std::string_view labels = name;
    if (!labels.empty() && labels.back() == '.') labels.remove_suffix(1);  // a fully qualified name
    if (labels.size() > kMaxNameLength) wrongAddress("名字太长");
    for (size_t i = 0; i < name.size();) {
        char c = name[i];
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '_' || c == '.';
        if (allowed) {
            ++i;
            continue;
        }
        // Quote the whole character, however many bytes it takes; a byte that starts none is not
        // quoted at all, nor is a control character.
        auto lead = static_cast<unsigned char>(c);
        // The lead byte gives the UTF-8 length: "é" starts with 0xC3, so two bytes are quoted.
        // 0xC0, 0xC1 and bytes from 0xF5 up start no valid character and count as one.
        size_t length = lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xF0 && lead < 0xF5 ? 4 : 1;
        const std::string_view character = name.substr(i, length);
        const std::string shown = deviceLine(character, 1);
        if (shown.empty() || shown.rfind("\uFFFD", 0) == 0) wrongAddress("名字里有不能用的字符");
        wrongAddress("名字里不能有" + quoted(character));
    }
    std::string_view last;
    for (size_t begin = 0;;) {
        size_t end = labels.find('.', begin);
        if (end == std::string_view::npos) end = labels.size();
        const std::string_view label = labels.substr(begin, end - begin);
        if (label.empty()) wrongAddress("名字里有空的一段");
        if (label.size() > kMaxLabelLength) wrongAddress("名字里有一段超过了 63 个字符");
        if (label.front() == '-' || label.back() == '-') wrongAddress("名字的一段不能以“-”开头或结尾");
        last = label;
        if (end == labels.size()) break;
        begin = end + 1;
    }
    bool numericLast = true;
    for (char c : last) numericLast = numericLast && isDigit(c);
    // "0x7f.1", "127.1" or "2130706433" are addresses to a resolver, not names.
    in_addr ignored{};
    // Both tests are needed: "box.5" is caught by its all-digit last label, while "0x7f000001" has
    // letters there and is caught only by inet_aton.
    if (numericLast || ::inet_aton(std::string(name).c_str(), &ignored) != 0) {
        wrongAddress(quoted(name) + "不是完整的 IPv4 地址，也不是名字");
    }
}

}  // namespace

DeviceAddress parseDeviceAddress(std::string_view text, uint16_t defaultPort) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    if (text.empty()) wrongAddress("没有填地址");
    for (char c : text) {
        if (isBlank(c)) wrongAddress("地址里不能有空格");
    }
    if (text.find("://") != std::string_view::npos) wrongAddress("只填地址和端口，不要带 http:// 这样的开头");

    DeviceAddress address;
    // Keeps the port and brackets as typed, so "box" and "box:5555" are different identities even
    // when both lead to the same host and port.
    address.identity = std::string(text);
    address.port = defaultPort;
    std::string_view host = text;
    if (text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) wrongAddress("缺少右方括号“]”");
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        // "[::1]" keeps the default port, but "[::1]:" reaches parsePort with an empty text and is
        // refused.
        if (!rest.empty()) {
            if (rest.front() != ':') wrongAddress("方括号后面只能跟“:端口”");
            address.port = parsePort(rest.substr(1));
        }
        std::error_code error;
        // Called only for its verdict. The error_code form keeps asio's own exception from
        // reaching the caller in place of an AddressError.
        asio::ip::make_address_v6(std::string(host), error);
        if (host.empty() || error) wrongAddress("方括号里要是 IPv6 地址，例如 [fe80::1]");
        address.host = std::string(host);
        return address;
    }

    const size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        // Without brackets a second colon is ambiguous: in "fe80::1:5555" the end could be a port
        // or the last group of the address.
        if (text.find(':', colon + 1) != std::string_view::npos) {
            wrongAddress("IPv6 地址要写在方括号里，例如 [fe80::1]:5555");
        }
        host = text.substr(0, colon);
        address.port = parsePort(text.substr(colon + 1));
        if (host.empty()) wrongAddress("冒号前面没有地址");
    }
    if (host.find(']') != std::string_view::npos) wrongAddress("缺少左方括号“[”");
    bool dottedDigits = true;
    for (char c : host) dottedDigits = dottedDigits && (isDigit(c) || c == '.');
    if (dottedDigits) {
        checkIPv4(host);
    } else {
        checkName(host);
    }
    address.host = std::string(host);
    return address;
}

}  // namespace kestro::adb
