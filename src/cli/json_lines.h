#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kestro::cli {

// Every JSON line that kestro prints (--json, `devices --json`, `scan --json`) has these keys, in
// this order; a key that does not apply to the line is null. "type" says what the line is:
//   step     one step on one box: box, model, step (connect, key, text, push, install, uninstall,
//            shell, reboot), file / remote / package where the step has them, ok, code, message,
//            detail, hint, output (shell), timed_out (shell), stopped
//   summary  the last line of a command on boxes: boxes, succeeded, failed_boxes, stopped_boxes,
//            interrupted, ok, code ("ok", "failed" or "interrupted"), message
//   device   a saved device (kestro devices): box, name, default, last_connected
//   found    a box that scan found: box, model, needs_authorization (it asked the scan for a key,
//            so connecting makes the TV ask whether to allow ours), mdns_names (what it announces
//            over mDNS: name, source (the service type) and model where given)
// "code" is an English identifier for scripts (ok, unreachable, unauthorized, disconnected, timeout,
// stream_failed, install_failed, refused, helper_missing, file_unreadable, not_an_apk, failed,
// interrupted); "message" is what a person is told; "detail" the box's or the system's own words.
inline constexpr std::string_view kJsonLineKeys[] = {
    "type",   "box",     "model",  "name",   "step",      "file",    "remote",       "package",
    "ok",     "code",    "message", "detail", "hint",     "output",  "timed_out",    "stopped",
    "boxes",  "succeeded", "failed_boxes", "stopped_boxes", "interrupted", "default", "last_connected",
    "needs_authorization", "mdns_names",
};

// A line of this type with every key, the others null.
nlohmann::ordered_json jsonLine(std::string_view type);
// The line as text without its line break; text that is not valid UTF-8 is replaced, so that the
// line stays valid JSON.
std::string jsonLineText(const nlohmann::ordered_json& line);

}  // namespace kestro::cli
