#pragma once

// A device link without a box: it records what the screen asks of it and completes each request
// only when the test says so, with the outcome the test chooses. Completions run on the test's
// thread, as a real link's run on the network thread: the screen hands them to the UI thread.

#include "ui/link/device_link.h"

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestro::ui::testing {

class FakeDeviceLink final : public link::DeviceLink {
public:
    explicit FakeDeviceLink(std::string host) : host_(std::move(host)) {}

    const std::string& host() const override { return host_; }
    void connect(double handshakeTimeout, Done done) override {
        ++connects;
        lastHandshakeTimeout = handshakeTimeout;
        pendingConnect = std::move(done);
    }
    bool isConnected() const override { return connected_; }
    std::optional<std::string> deviceModel() const override { return model; }
    void disconnect() override {
        ++disconnects;
        end();
    }
    void setDisconnectHandler(std::function<void()> handler) override { disconnectHandler_ = std::move(handler); }
    void setKeySentHandler(std::function<void(std::string)> handler) override { keySentHandler_ = std::move(handler); }

    void install(std::filesystem::path apk, Progress progress, Installed done) override {
        installs.push_back(apk);
        installProgress = std::move(progress);
        pendingInstalls.push_back(std::move(done));
    }
    void installHelper(Progress progress, Installed done) override {
        installProgress = std::move(progress);
        pendingHelperInstalls.push_back(std::move(done));
    }
    void sendText(std::string text, Done done) override {
        texts.push_back(std::move(text));
        pendingTexts.push_back(std::move(done));
    }
    void pressKey(link::KeyPress press, Done done) override {
        keys.push_back(press.code);
        presses.push_back(press);
        if (done) done(std::nullopt);
    }
    void reboot(Done done) override { pendingReboots.push_back(std::move(done)); }
    void ping(double seconds, std::function<void(bool)> done) override { pendingPings.push_back(std::move(done)); }

    // ---- the test's side ----

    // Ends the handshake: connected, or failed with `error`.
    void finishConnect(std::optional<link::LinkError> error = std::nullopt) {
        connected_ = !error;
        take(pendingConnect)(std::move(error));
    }
    // The handshake sent the app's key, whose fingerprint on the TV is `fingerprint`.
    void sendKey(std::string fingerprint) {
        if (keySentHandler_) keySentHandler_(std::move(fingerprint));
    }
    // The box went away (or the link closed): the handler hears of it once, after a handshake.
    void drop() { end(); }

    // Lets go of every completion that is still pending. They hold the screen's link (this one), as
    // a real link's tasks do until they end; a test that leaves some pending ends with this.
    void forget() {
        pendingConnect = nullptr;
        installProgress = nullptr;
        pendingInstalls.clear();
        pendingHelperInstalls.clear();
        pendingTexts.clear();
        pendingReboots.clear();
        pendingPings.clear();
        disconnectHandler_ = nullptr;
        keySentHandler_ = nullptr;
    }

    template <class Completion, class... Args>
    static void finishFirst(std::deque<Completion>& pending, Args&&... args) {
        if (pending.empty()) throw std::logic_error("nothing of that kind is pending");
        auto done = std::move(pending.front());
        pending.pop_front();
        done(std::forward<Args>(args)...);
    }

    std::optional<std::string> model = "客厅电视";
    int connects = 0;
    int disconnects = 0;
    double lastHandshakeTimeout = 0;
    std::vector<std::filesystem::path> installs;
    std::vector<std::string> texts;
    std::vector<int> keys;
    std::vector<link::KeyPress> presses;
    Done pendingConnect;
    Progress installProgress;
    std::deque<Installed> pendingInstalls;
    std::deque<Installed> pendingHelperInstalls;
    std::deque<Done> pendingTexts;
    std::deque<Done> pendingReboots;
    std::deque<std::function<void(bool)>> pendingPings;

private:
    static Done take(Done& done) {
        if (!done) throw std::logic_error("no connect is pending");
        return std::exchange(done, nullptr);
    }
    void end() {
        const bool wasConnected = std::exchange(connected_, false);
        if (wasConnected && !ended_ && disconnectHandler_) {
            ended_ = true;
            disconnectHandler_();
        }
    }

    std::string host_;
    bool connected_ = false;
    bool ended_ = false;
    std::function<void()> disconnectHandler_;
    std::function<void(std::string)> keySentHandler_;
};

// The links a screen made, in order.
struct FakeLinks {
    std::vector<std::shared_ptr<FakeDeviceLink>> made;

    FakeLinks() = default;
    FakeLinks(const FakeLinks&) = delete;
    FakeLinks& operator=(const FakeLinks&) = delete;
    ~FakeLinks() {
        for (auto& link : made) link->forget();
    }

    link::DeviceLinkFactory factory() {
        return [this](const std::string& host) -> std::shared_ptr<link::DeviceLink> {
            made.push_back(std::make_shared<FakeDeviceLink>(host));
            return made.back();
        };
    }
    FakeDeviceLink& last() { return *made.back(); }
};

}  // namespace kestro::ui::testing
