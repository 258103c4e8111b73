/*
 * Composes an ADBError's description once, at construction, so that reading it later only hands
 * out a stored string.
 */
#include "adb/error.h"

namespace kestro::adb {
namespace {
std::string describe(ADBError::Kind kind, const std::string& text) {
    switch (kind) {
        case ADBError::Kind::connectionFailed: return "连接失败：" + text;
        case ADBError::Kind::streamFailed: return "操作失败：" + text;
        case ADBError::Kind::installFailed: return "安装失败：" + text;
        case ADBError::Kind::notConnected: return "未连接到设备";
        case ADBError::Kind::authTimeout: return "等待授权超时：请在电视上允许 USB 调试授权，然后重试";
        case ADBError::Kind::timeout: return "操作超时";
        case ADBError::Kind::refused: return text;
    }
    return {};
}
}  // namespace

// Members initialise in declaration order, so description_ must stay declared last: it reads
// text_, since the parameter has been moved from.
ADBError::ADBError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), description_(describe(kind_, text_)) {}

}  // namespace kestro::adb
