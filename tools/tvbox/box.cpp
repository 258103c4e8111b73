/*
 * Runs a simulated Android box as a TCP service: it accepts connections, can go offline and come
 * back, keeps a list of trusted keys and logs what happens as JSON events. start() builds the box,
 * opens the port and spawns acceptLoop(), which makes a Connection for each client. stop() and
 * reboot() end that loop by raising acceptGeneration_ and closing the acceptor, and bootLater()
 * starts a new one. Settings, keys and events each have their own mutex, so they can be used from
 * other threads, while the acceptor and the connection table are worked on by the executor.
 */
#include "tvbox/box.h"

#include "tvbox/auth.h"
#include "tvbox/connection.h"
#include "tvbox/device_state.h"
#include "tvbox/events.h"
#include "tvbox/shell.h"

#include "platform/tasks.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <stdlib.h>

#include <fstream>
#include <future>
#include <stdexcept>

namespace kestro::tvbox {

namespace {

// Makes awaited operations return their error code as a value instead of throwing, so the
// coroutines below can inspect it or ignore it.
constexpr auto awaitBoxAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Counted in whole milliseconds and then divided: 1500 ms gives 1.5.
double secondsSinceEpoch() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

std::filesystem::path makeTemporaryDataDir() {
    // mkdtemp() writes the chosen name over the X's, so the pattern has to be a modifiable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "kestro-tvbox-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary data folder");
    return pattern;
}

}  // namespace

std::shared_ptr<Box> Box::start(asio::any_io_executor executor, BoxConfig config) {
    std::error_code ec;
    auto ip = asio::ip::make_address(config.address, ec);
    if (ec) throw std::runtime_error("not an IP address: " + config.address);
    // Decided before the box is constructed, so a refused address leaves no data folder behind.
    if (!ip.is_loopback() && !config.allowNonLoopback) {
        throw std::runtime_error("refusing to listen on " + config.address +
                                 ": not a loopback address (--allow-non-loopback permits it)");
    }
    // The box has to be owned by a shared_ptr from the start, because stop() and reboot() call
    // shared_from_this().
    auto box = std::make_shared<Box>(Private{}, executor, std::move(config));
    box->endpoint_ = asio::ip::tcp::endpoint(ip, box->config_.port);
    try {
        box->listen();
    } catch (const std::system_error& e) {
        throw std::runtime_error("cannot listen on " + box->config_.address + ":" + std::to_string(box->config_.port) +
                                 ": " + e.code().message());
    }
    // With port 0 the system picks a free port, so the real one is read back. Since endpoint_
    // keeps it, a box that reboots listens on the same port again.
    box->endpoint_ = box->acceptor_.local_endpoint();
    box->port_ = box->endpoint_.port();
    box->addressText_ = ip.is_v6() ? "[" + ip.to_string() + "]:" + std::to_string(box->port_)
                                   : ip.to_string() + ":" + std::to_string(box->port_);
    // Set after the constructor has applied the extra properties, so the actual port wins over a
    // value given there.
    box->properties_["service.adb.tcp.port"] = std::to_string(box->port_);
    box->loadTrustedKeys();
    // Recorded before the accept loop is spawned, so it precedes the events of any connection.
    box->record({{"event", "listening"}, {"model", box->config_.model}, {"auth", toString(box->config_.auth)}});
    asio::co_spawn(executor, acceptLoop(box, box->acceptGeneration_), asio::detached);
    return box;
}

Box::Box(Private, asio::any_io_executor executor, BoxConfig config)
    : executor_(executor), acceptor_(executor), config_(std::move(config)) {
    if (config_.dataDir.empty()) {
        dataDir_ = makeTemporaryDataDir();
        ownsDataDir_ = true;
    } else {
        dataDir_ = config_.dataDir;
    }
    // What a device has from the start: the folder pushes go to and the one for its keys.
    std::error_code ec;
    for (const char* folder : {"data/local/tmp", "data/misc/adb", "sdcard"}) {
        std::filesystem::create_directories(dataDir_ / folder, ec);
        if (ec) throw std::runtime_error("cannot create " + (dataDir_ / folder).string() + ": " + ec.message());
    }
    // canonical() needs an existing path, so the folders are created first. From here on the path
    // is absolute and free of symbolic links.
    dataDir_ = std::filesystem::canonical(dataDir_);
    config_.dataDir = dataDir_;
    device_ = std::make_unique<DeviceState>(dataDir_);

    sink_ = config_.eventSink;
    // A sink passed in by the caller is preferred; the events path is opened only without one. The
    // sink is then stored in the settings too, so config() returns the one in use.
    if (!sink_ && !config_.events.empty()) sink_ = EventSink::open(config_.events);
    config_.eventSink = sink_;

    properties_ = {
        {"ro.product.model", config_.model},
        {"ro.product.name", config_.productName},
        {"ro.product.device", config_.productDevice},
        {"ro.product.manufacturer", "Kestro"},
        {"ro.product.brand", "kestro"},
        {"ro.build.version.release", androidRelease(config_.sdk)},
        {"ro.build.version.sdk", std::to_string(config_.sdk)},
        {"ro.build.type", "user"},
        {"ro.secure", "1"},
        {"ro.debuggable", "0"},
    };
    // Applied last, so these override the defaults above.
    for (const auto& [name, value] : config_.extraProperties) properties_[name] = value;
}

// The files are closed before their folder goes. Only a folder the box made itself is removed, and
// the error code keeps a failed removal from throwing out of the destructor.
Box::~Box() {
    files_->close();
    if (ownsDataDir_) {
        std::error_code ec;
        std::filesystem::remove_all(dataDir_, ec);
    }
}

// Throws std::system_error when a step fails, possibly with the acceptor already open; start()
// reports that and bootLater() closes and tries again. Address reuse lets the port be bound again
// after a reboot although old connections may still linger in the system.
void Box::listen() {
    acceptor_.open(endpoint_.protocol());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint_);
    acceptor_.listen();
}

std::filesystem::path Box::trustedKeysFile() const { return dataDir_ / "data/misc/adb/adb_keys"; }

std::optional<std::filesystem::path> Box::hostPath(std::string_view devicePath) const {
    return resolveDevicePath(dataDir_, devicePath);
}

// ---- life cycle ----

asio::awaitable<void> Box::acceptLoop(std::shared_ptr<Box> self, uint64_t generation) {
    // Lets stop() recognise that it is being called on the executor's own thread.
    self->executorThread_ = std::this_thread::get_id();
    for (;;) {
        auto [ec, socket] = co_await self->acceptor_.async_accept(awaitBoxAsTuple);
        // Checked after each wait, since a stop or reboot can happen while the loop is suspended.
        // The open acceptor alone proves nothing: after a reboot it is open again, but for a new
        // loop, and the old one must see that its number has passed.
        if (self->stopped_ || generation != self->acceptGeneration_) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) co_return;
            // Out of descriptors or a connection reset before it was taken: try again shortly.
            asio::steady_timer pause(self->executor_, std::chrono::milliseconds(50));
            co_await pause.async_wait(awaitBoxAsTuple);
            continue;
        }
        std::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        const uint64_t id = ++self->nextConnectionId_;
        auto connection = std::make_shared<Connection>(self, std::move(socket), id);
        // The table holds weak pointers, so an entry does not keep its connection alive.
        self->connections_[id] = connection;
        self->connectionCount_++;
        connection->start();
    }
}

void Box::forget(uint64_t connectionId) {
    // Counts down only if the entry was still there. After closeAll() has emptied the table, a
    // late call finds nothing and the count stays at zero.
    if (connections_.erase(connectionId)) connectionCount_--;
}

void Box::closeAll(std::string_view reason, bool flush) {
    // Strong pointers are collected first, so that a connection which calls forget() while it
    // closes does not change the table during the walk over it.
    std::vector<std::shared_ptr<Connection>> open;
    for (auto& [id, weak] : connections_) {
        if (auto connection = weak.lock()) open.push_back(connection);
    }
    for (auto& connection : open) {
        if (flush) connection->drop(std::string(reason));
        else connection->close(reason);
    }
    connections_.clear();
    connectionCount_ = 0;
}

// Runs doStop() on the executor and waits for it, for five seconds at most. The work shares
// ownership of the box and the promise, so it can still finish after the wait has been given up.
void Box::stop() {
    auto self = shared_from_this();
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto work = [self, done] {
        self->doStop();
        done->set_value();
    };
    // On the executor's thread the work is done directly; waiting there could block the very
    // thread that has to run it.
    if (std::this_thread::get_id() == executorThread_.load()) {
        work();
        return;
    }
    asio::dispatch(executor_, std::move(work));
    finished.wait_for(std::chrono::seconds(5));
}

void Box::doStop() {
    // The exchange lets only the first call through, so repeated stops close nothing twice and
    // record one event.
    if (stopped_.exchange(true)) return;
    acceptGeneration_++;
    std::error_code ec;
    acceptor_.close(ec);
    closeAll("box stopped", false);
    files_->close();
    record({{"event", "stopped"}});
}

// Does nothing while the box is already offline or stopped. It uses the acceptor directly, without
// the dispatch that stop() makes, so it belongs on the executor.
void Box::reboot() {
    if (offline_ || stopped_) return;
    const double seconds = config().rebootOfflineSeconds;
    record({{"event", "offline"}, {"seconds", seconds}});
    // While it restarts nothing listens, so new connections are refused as by a box that is off.
    offline_ = true;
    acceptGeneration_++;
    std::error_code ec;
    acceptor_.close(ec);
    closeAll("reboot", true);
    asio::co_spawn(executor_, bootLater(shared_from_this(), seconds), asio::detached);
}

asio::awaitable<void> Box::bootLater(std::shared_ptr<Box> self, double seconds) {
    asio::steady_timer timer(self->executor_, platform::toNanoseconds(seconds));
    co_await timer.async_wait(awaitBoxAsTuple);
    // The port may linger for a moment after the close; a real box also takes a while to listen.
    for (int attempt = 0; attempt < 100 && !self->stopped_; ++attempt) {
        bool listening = false;
        try {
            self->listen();
            listening = true;
        } catch (const std::system_error&) {
            std::error_code ec;
            // A failed listen() may have opened the acceptor before bind() threw. Closing it lets
            // the next attempt open it again, and makes is_open() below a true sign of success.
            self->acceptor_.close(ec);
        }
        if (listening) break;
        asio::steady_timer pause(self->executor_, std::chrono::milliseconds(100));
        co_await pause.async_wait(awaitBoxAsTuple);
    }
    if (self->stopped_) co_return;
    // When no attempt succeeded, offline_ stays set, so later calls of reboot() return at once.
    if (!self->acceptor_.is_open()) {
        self->record({{"event", "boot_failed"}});
        co_return;
    }
    self->offline_ = false;
    // Read from the file again, so changes made to it since the last load take effect at boot.
    self->loadTrustedKeys();
    self->record({{"event", "boot"}});
    asio::co_spawn(self->executor_, acceptLoop(self, self->acceptGeneration_), asio::detached);
}

// ---- settings ----

void Box::setAuthPolicy(AuthPolicy policy) {
    std::lock_guard lock(configMutex_);
    config_.auth = policy;
}

// Works on a copy, so a change that throws leaves the settings as they were. The fields restored
// afterwards are those the listener, the data folder and the event sink were set up from; altering
// them later would only make config() disagree with the running box.
void Box::update(const std::function<void(BoxConfig&)>& change) {
    std::lock_guard lock(configMutex_);
    BoxConfig changed = config_;
    change(changed);
    changed.address = config_.address;
    changed.port = config_.port;
    changed.allowNonLoopback = config_.allowNonLoopback;
    changed.dataDir = config_.dataDir;
    changed.events = config_.events;
    changed.eventSink = config_.eventSink;
    config_ = std::move(changed);
}

BoxConfig Box::config() const {
    std::lock_guard lock(configMutex_);
    return config_;
}

// ---- trusted keys ----

void Box::loadTrustedKeys() {
    // Built without the lock and then swapped in whole, so readers see the old list or the new
    // one. Lines that are no valid key are skipped, and a missing file gives an empty list.
    std::vector<TrustedKey> keys;
    std::ifstream in(trustedKeysFile());
    std::string line;
    while (std::getline(in, line)) {
        if (auto key = AndroidPublicKey::fromText(line)) {
            keys.push_back({line, std::make_shared<AndroidPublicKey>(std::move(*key))});
        }
    }
    std::lock_guard lock(keysMutex_);
    trusted_ = std::move(keys);
}

std::vector<Box::TrustedKey> Box::trustedKeys() const {
    std::lock_guard lock(keysMutex_);
    return trusted_;
}

bool Box::trustKey(std::string_view publicKeyText) {
    std::string text(publicKeyText);
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auto key = AndroidPublicKey::fromText(text);
    if (!key) return false;
    std::lock_guard lock(keysMutex_);
    for (const auto& trusted : trusted_) {
        // Keys are compared without their comments: the same key announced under another name
        // counts as known and is not written a second time.
        if (trusted.key->base64() == key->base64()) return true;
    }
    trusted_.push_back({text, std::make_shared<AndroidPublicKey>(std::move(*key))});
    // Appended while the lock is held, so two threads cannot mix their lines. The text was
    // stripped of trailing line breaks above, so each key ends with just one.
    std::ofstream out(trustedKeysFile(), std::ios::app);
    out << text << '\n';
    return true;
}

bool Box::isTrusted(std::string_view publicKeyText) const {
    auto key = AndroidPublicKey::fromText(publicKeyText);
    if (!key) return false;
    std::lock_guard lock(keysMutex_);
    for (const auto& trusted : trusted_) {
        if (trusted.key->base64() == key->base64()) return true;
    }
    return false;
}

// ---- events ----

void Box::record(nlohmann::json event) {
    event["box"] = addressText_;
    event["time"] = secondsSinceEpoch();
    // Shell commands and paths come from the client and need not be valid UTF-8.
    std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    {
        std::lock_guard lock(eventsMutex_);
        events_.push_back(std::move(event));
    }
    eventsChanged_.notify_all();
    if (sink_) sink_->writeLine(line);
}

std::vector<nlohmann::json> Box::events() const {
    std::lock_guard lock(eventsMutex_);
    return events_;
}

std::vector<nlohmann::json> Box::events(std::string_view name) const {
    std::lock_guard lock(eventsMutex_);
    std::vector<nlohmann::json> out;
    for (const auto& event : events_) {
        if (event.value("event", "") == name) out.push_back(event);
    }
    return out;
}

// Taken before an action, the count serves as `from` in the waiting calls: with 7 events recorded,
// from = 7 considers only those that come after.
size_t Box::eventCount() const {
    std::lock_guard lock(eventsMutex_);
    return events_.size();
}

// The caller must hold eventsMutex_. The filter runs under that lock too, so it should look only
// at the event it is given. The result is a copy and stays valid after the lock is released.
std::optional<nlohmann::json> Box::findEventLocked(std::string_view name, const EventFilter& match,
                                                   size_t from) const {
    for (size_t i = from; i < events_.size(); ++i) {
        const auto& event = events_[i];
        if (event.value("event", "") == name && (!match || match(event))) return event;
    }
    return std::nullopt;
}

std::optional<nlohmann::json> Box::waitForEvent(std::string_view name, std::chrono::milliseconds timeout,
                                                EventFilter match, size_t from) const {
    std::unique_lock lock(eventsMutex_);
    std::optional<nlohmann::json> found;
    // The condition is tested before the first wait, so an event that is already recorded from
    // index `from` on is returned at once. This blocks the calling thread; coroutines use
    // nextEvent() instead.
    eventsChanged_.wait_for(lock, timeout, [&] {
        found = findEventLocked(name, match, from);
        return found.has_value();
    });
    return found;
}

// Looks for the event every 10 ms instead of waiting on the condition variable, which would block
// the executor's thread.
asio::awaitable<std::optional<nlohmann::json>> Box::nextEvent(std::string name, double timeoutSeconds,
                                                              EventFilter match, size_t from) const {
    auto executor = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + platform::toNanoseconds(timeoutSeconds);
    for (;;) {
        std::optional<nlohmann::json> found;
        {
            // The inner block releases the lock before the pause; held across co_await, it would
            // stop record() for as long as the coroutine sleeps.
            std::lock_guard lock(eventsMutex_);
            found = findEventLocked(name, match, from);
        }
        if (found) co_return found;
        // Tested after the search, so even a timeout of zero looks through the events once.
        if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
        asio::steady_timer pause(executor, std::chrono::milliseconds(10));
        co_await pause.async_wait(awaitBoxAsTuple);
    }
}

}  // namespace kestro::tvbox
