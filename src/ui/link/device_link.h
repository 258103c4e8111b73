#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestro::ui::link {

// Why something a link was asked to do failed, in the words the screens show.
struct LinkError {
    enum class Kind {
        // The box never confirmed the key: nobody allowed it on the TV in time.
        authorizationTimeout,
        // The text has characters that only the helper input method can type, and the box does not
        // have it; nothing was typed. installHelper() puts it on the box.
        helperMissing,
        other,
    };
    Kind kind = Kind::other;
    std::string description;
};

// One key press of the remote: a tap, or a key held down long enough to count as a long press
// (Android's long press: the key goes down, repeats once with the long-press flag, goes up).
struct KeyPress {
    enum class Kind { tap, longPress };
    int code = 0;
    Kind kind = Kind::tap;
    friend bool operator==(const KeyPress&, const KeyPress&) = default;
};

// What the app's screens need of one TV box: connecting, the connection's state, the five actions
// and the news that the connection went. The device screen and the remote panel use nothing else,
// so they run against the real box (AdbDeviceLink) or a fake one alike.
//
// A link is used for one attempt: connected once, closed for good by disconnect() or by the box.
// Every completion runs exactly once, on a thread of the link's choosing (the network thread for a
// real box); the caller hands the outcome to its own thread. Calls may come from any thread.
class DeviceLink {
public:
    using Done = std::function<void(std::optional<LinkError> error)>;
    using Progress = std::function<void(double fraction)>;
    using Installed = std::function<void(std::optional<LinkError> error, std::string result)>;

    virtual ~DeviceLink() = default;

    // The address the link was made for, as given ("192.168.1.20", "127.0.0.1:5555"): the box's
    // identity.
    virtual const std::string& host() const = 0;
    // Opens the connection and lets the box authenticate the app, within `handshakeTimeout`
    // seconds (which includes waiting for a person to allow the key on the TV).
    virtual void connect(double handshakeTimeout, Done done) = 0;
    // `handler` runs once, on any thread, when the handshake has sent the app's public key: the
    // box does not know the key and is asking a person on the TV whether to allow it. It is given
    // the fingerprint the TV shows (see keys::publicKeyMD5Fingerprint). Set it before connect().
    // A link that cannot tell never calls it.
    virtual void setKeySentHandler(std::function<void(std::string fingerprint)> handler) { (void)handler; }
    // The handshake completed and the connection has not closed since.
    virtual bool isConnected() const = 0;
    // The model the box named in the handshake, if any.
    virtual std::optional<std::string> deviceModel() const = 0;
    // Closes the link; harmless at any time and more than once.
    virtual void disconnect() = 0;
    // `handler` runs once, on any thread, when a link whose handshake had completed closes for any
    // reason, its own disconnect() included. A link that never connected reports nothing. Set it
    // before connect().
    virtual void setDisconnectHandler(std::function<void()> handler) = 0;

    // Uploads the APK at `apk` and installs it, reporting the uploaded fraction from 0 to 1 as it
    // goes; the result is the package manager's verdict.
    virtual void install(std::filesystem::path apk, Progress progress, Installed done) = 0;
    // Puts the helper input method (the one the app ships for the box's Android version) on the box,
    // through the same upload and verdict as install(); the result is the verdict.
    virtual void installHelper(Progress progress, Installed done) = 0;
    // Types `text` into the field that has the focus on the TV. Text that only the helper input
    // method can type fails with helperMissing on a box without it, before anything is typed.
    virtual void sendText(std::string text, Done done) = 0;
    // Presses one remote key and returns at once. Presses reach the box in the order they were
    // made, each once; a press made while the box is still busy with earlier ones goes with the
    // next run.
    virtual void pressKey(KeyPress press, Done done) = 0;
    // Asks the box to reboot. The box going away because of it is no failure.
    virtual void reboot(Done done) = 0;
    // Whether the box still answers, within `seconds`. Never fails: a dead link is not alive.
    virtual void ping(double seconds, std::function<void(bool alive)> done) = 0;
};

// Makes the link to the box at `host` for one connection attempt; it does no network work yet.
using DeviceLinkFactory = std::function<std::shared_ptr<DeviceLink>(const std::string& host)>;

}  // namespace kestro::ui::link
