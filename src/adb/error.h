#pragma once

#include <stdexcept>
#include <string>

namespace kestro::adb {

// The error of the ADB transport and services. Its description is the text a screen shows.
class ADBError : public std::exception {
public:
    // `refused`: the device ran a command and said why it would not do it; the description is the
    // device's own line, for a screen to show after its own prefix ("发送失败：", "重启失败：").
    enum class Kind { connectionFailed, streamFailed, installFailed, notConnected, authTimeout, timeout, refused };

    static ADBError connectionFailed(std::string text) { return ADBError(Kind::connectionFailed, std::move(text)); }
    static ADBError streamFailed(std::string text) { return ADBError(Kind::streamFailed, std::move(text)); }
    static ADBError installFailed(std::string text) { return ADBError(Kind::installFailed, std::move(text)); }
    static ADBError notConnected() { return ADBError(Kind::notConnected, {}); }
    static ADBError authTimeout() { return ADBError(Kind::authTimeout, {}); }
    static ADBError timeout() { return ADBError(Kind::timeout, {}); }
    static ADBError refused(std::string deviceLine) { return ADBError(Kind::refused, std::move(deviceLine)); }

    Kind kind() const { return kind_; }
    // The text carried by connectionFailed, streamFailed, installFailed and refused; empty otherwise.
    const std::string& text() const { return text_; }
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const ADBError& other) const { return kind_ == other.kind_ && text_ == other.text_; }

private:
    ADBError(Kind kind, std::string text);
    Kind kind_;
    std::string text_;
    std::string description_;
};

// Texts that several places raise.
namespace texts {
inline constexpr const char* kConnectionClosed = "连接已关闭";
inline constexpr const char* kConnectionCancelled = "连接已取消";
inline constexpr const char* kBadMagic = "消息校验失败";
inline constexpr const char* kTooLarge = "消息过大";
inline constexpr const char* kBadChecksum = "数据校验失败";
inline constexpr const char* kOpenRefused = "设备拒绝打开通道";
inline constexpr const char* kStreamClosed = "流已关闭";
inline constexpr const char* kTooManyTokens = "设备反复要求认证";
inline constexpr const char* kTooMuchUnread = "设备发来的数据过多";
// Followed by the announced size: "设备的消息上限过小（1 字节）".
inline constexpr const char* kPeerMaxPayloadTooSmall = "设备的消息上限过小";
inline constexpr const char* kRequestTooLong = "请求超出设备的消息上限";
}  // namespace texts

}  // namespace kestro::adb
