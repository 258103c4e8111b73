#pragma once

#include "tvbox/config.h"
#include "tvbox/file_workers.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestro::tvbox {

class AndroidPublicKey;
class Connection;
class DeviceState;

// One virtual TV box: the device side of ADB on one TCP address. Every box runs on the executor it
// was started with; several boxes may share one. The methods below may be called from any thread
// unless they say otherwise.
//
//     platform::Runtime runtime;
//     BoxConfig config;
//     config.port = 0;                       // a free port on 127.0.0.1
//     auto box = Box::start(runtime.executor(), config);
//     ... connect to 127.0.0.1:box->port() ...
//     auto push = box->waitForEvent("push", std::chrono::seconds(5));
//     box->stop();
//
// Event lines are JSON objects with "event" (the name), "box" (ADDR:PORT), "time" (seconds since
// the epoch), "conn" (a connection number, for events of one connection) and fields of their own:
//   listening, stopped, boot                       the box's listener
//   connection {peer}, disconnect {reason}         TCP connections
//   cnxn {version, maxdata, banner}                the client's CNXN
//   auth {result: trusted|bad_signature|bad_key|accepted|prompt|allowed|denied|off, fingerprint}
//   online {version, maxdata}                      the box's CNXN went out
//   shell {command}, shell_exit {command, status}  every shell command
//   open {service, refused: true}                  an OPEN answered with CLSE
//   push_start {path}                              a push began (its SEND request)
//   push {path, size, sha256, mode, mtime}, push_failed {path, message}
//   protocol_error {message}                       what made the box close a connection
//   fault {name}                                   an injected fault took effect
//   offline {seconds}, boot                        a reboot: unreachable, then listening again
// and what the shell records:
//   key {code, longpress, doubletap}               one key of `input keyevent`
//   text {text, ime}                               what `input text` typed (decoded by the helper input method)
//   install {path, verdict, flags, package, versionCode, manifestError}, uninstall {package, verdict}
//   reboot
class Box : public std::enable_shared_from_this<Box> {
    struct Private {};

public:
    using EventFilter = std::function<bool(const nlohmann::json&)>;

    // Binds the listening socket at once, so port() is known on return, and starts accepting on
    // the executor. Throws std::runtime_error with a readable text when the address is not
    // loopback (and allowNonLoopback is off), is in use, or the data folder cannot be made.
    static std::shared_ptr<Box> start(asio::any_io_executor executor, BoxConfig config);

    Box(Private, asio::any_io_executor executor, BoxConfig config);
    ~Box();
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;

    uint16_t port() const { return port_; }
    // "127.0.0.1:40123" (IPv6 in brackets).
    const std::string& address() const { return addressText_; }
    const std::filesystem::path& dataDir() const { return dataDir_; }
    // Installed packages, settings and input methods, as the box's shell sees and changes them.
    DeviceState& device() { return *device_; }
    std::filesystem::path trustedKeysFile() const;
    // The host file behind a device path, when the path stays inside the data folder.
    std::optional<std::filesystem::path> hostPath(std::string_view devicePath) const;

    // Closes the listener and every connection; the box cannot be started again. Blocks (at most a
    // few seconds) until done when called off the box's executor.
    void stop();
    bool isStopped() const { return stopped_; }

    void setAuthPolicy(AuthPolicy policy);
    // Changes settings for what happens next (new connections, keys, commands, pushes). The
    // listen address, data folder and event sink stay as they were.
    void update(const std::function<void(BoxConfig&)>& change);
    BoxConfig config() const;

    // Adds a key ("Base64 comment", as a client sends it) to the trusted keys; false when it is
    // not a valid key. Already trusted keys are not added twice.
    bool trustKey(std::string_view publicKeyText);
    bool isTrusted(std::string_view publicKeyText) const;

    size_t connectionCount() const { return connectionCount_; }

    // Every event recorded so far, oldest first.
    std::vector<nlohmann::json> events() const;
    std::vector<nlohmann::json> events(std::string_view name) const;
    size_t eventCount() const;
    // Waits (blocking the calling thread, never the box's executor) until an event with this name
    // (and, with a filter, matching it) is among the events from index `from` on. Returns it, or
    // nothing after `timeout`.
    std::optional<nlohmann::json> waitForEvent(std::string_view name, std::chrono::milliseconds timeout,
                                               EventFilter match = {}, size_t from = 0) const;
    // The same for coroutines on any executor.
    asio::awaitable<std::optional<nlohmann::json>> nextEvent(std::string name, double timeoutSeconds,
                                                             EventFilter match = {}, size_t from = 0) const;

    // Records one event line (adds "box" and "time"). Called on the box's executor by the box's
    // own parts.
    void record(nlohmann::json event);

private:
    friend class Connection;
    friend class BoxShellEnvironment;

    struct TrustedKey {
        std::string text;  // "Base64 comment", as the client sent it
        std::shared_ptr<AndroidPublicKey> key;
    };

    void listen();
    void reboot();
    // Closes every connection; with `flush`, what each has queued still goes out first.
    void closeAll(std::string_view reason, bool flush);
    void forget(uint64_t connectionId);
    std::vector<TrustedKey> trustedKeys() const;
    void doStop();
    const std::map<std::string, std::string>& properties() const { return properties_; }
    void loadTrustedKeys();
    // Called with eventsMutex_ held.
    std::optional<nlohmann::json> findEventLocked(std::string_view name, const EventFilter& match, size_t from) const;

    static asio::awaitable<void> acceptLoop(std::shared_ptr<Box> self, uint64_t generation);
    static asio::awaitable<void> bootLater(std::shared_ptr<Box> self, double seconds);

    asio::any_io_executor executor_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::endpoint endpoint_;
    uint16_t port_ = 0;
    std::string addressText_;
    std::filesystem::path dataDir_;
    bool ownsDataDir_ = false;
    std::map<std::string, std::string> properties_;
    std::unique_ptr<DeviceState> device_;
    std::shared_ptr<class EventSink> sink_;
    // Write and hash pushed files off the network thread; closed when the box stops.
    std::shared_ptr<FileWorkers> files_ = std::make_shared<FileWorkers>();

    mutable std::mutex configMutex_;
    BoxConfig config_;

    mutable std::mutex keysMutex_;
    std::vector<TrustedKey> trusted_;

    mutable std::mutex eventsMutex_;
    mutable std::condition_variable eventsChanged_;
    std::vector<nlohmann::json> events_;

    // Connections live on the executor; these fields are touched only there.
    std::map<uint64_t, std::weak_ptr<Connection>> connections_;
    uint64_t nextConnectionId_ = 0;
    uint64_t acceptGeneration_ = 0;
    bool offline_ = false;

    std::atomic<size_t> connectionCount_ = 0;
    std::atomic<bool> stopped_ = false;
    std::atomic<std::thread::id> executorThread_{};
};

}  // namespace kestro::tvbox
