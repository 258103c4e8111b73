#include "discovery/device_scanner.h"

#include "discovery/local_address.h"
#include "platform/durations.h"
#include "platform/tasks.h"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace kestro::discovery {

namespace {
constexpr int kFirstHost = 1;
constexpr int kLastHost = 254;

// The shared state of one probePorts run. Its workers all run on one executor (the network
// thread), so the fields need no lock.
struct ProbeRun {
    std::string prefix;
    uint16_t port = 0;
    ProbeMonitor monitor;
    int next = kFirstHost;
    std::vector<std::string> hosts;
};

// One of the kMaxProbesInFlight workers: takes the next address, probes it, and goes on until
// every address has been taken. The addresses are taken in order, so the probes start in order.
asio::awaitable<void> probeWorker(std::shared_ptr<ProbeRun> run) {
    while (run->next <= kLastHost) {
        bool cancelled = co_await platform::isCancelled();
        if (cancelled) co_return;
        std::string host = run->prefix + "." + std::to_string(run->next++);
        if (run->monitor.willProbe) run->monitor.willProbe(host);
        bool open = co_await DeviceScanner::isPortOpen(host, run->port, platform::durations().probeConnect);
        if (run->monitor.didProbe) run->monitor.didProbe(host, open);
        if (open) run->hosts.push_back(std::move(host));
    }
}

// A throw-away connection that learns the box's model from its banner. Every failure (the box
// answers nothing, refuses the key, or the user has not allowed it yet) lists the fallback model.
asio::awaitable<ScannedDevice> queryModel(std::string host, uint16_t port, std::shared_ptr<adb::ClientKey> key) {
    auto executor = co_await asio::this_coro::executor;
    std::string target = port == adb::ADBConnection::kDefaultPort ? host : host + ":" + std::to_string(port);
    auto connection = adb::ADBConnection::create(executor, std::move(target), std::move(key));
    ScannedDevice device;
    device.host = std::move(host);
    device.model = DeviceScanner::kFallbackModel;
    try {
        co_await connection->connect(platform::durations().handshakeScan);
        if (auto model = connection->deviceModel()) device.model = *model;
    } catch (...) {
    }
    co_await connection->close();
    co_return device;
}
}  // namespace

ScanOptions DeviceScanner::optionsFromSettings(const platform::Settings& settings) {
    ScanOptions options;
    options.prefix = settings.string(kPrefixSettingKey);
    if (options.prefix && options.prefix->empty()) options.prefix.reset();
    options.interfaceName = settings.string(kInterfaceSettingKey);
    if (options.interfaceName && options.interfaceName->empty()) options.interfaceName.reset();
    return options;
}

std::optional<std::string> DeviceScanner::networkPrefix(const ScanOptions& options) {
    if (options.prefix) {
        if (!isValidNetworkPrefix(*options.prefix)) return std::nullopt;
        return options.prefix;
    }
    auto address = localWiFiIP(options.interfaceName);
    if (!address) return std::nullopt;
    return networkPrefixOf(*address);
}

asio::awaitable<std::vector<ScannedDevice>> DeviceScanner::scan(ScanOptions options) {
    auto prefix = networkPrefix(options);
    if (!prefix) co_return std::vector<ScannedDevice>{};

    std::vector<std::string> hosts = co_await probePorts(*prefix, options.port, options.monitor);

    auto executor = co_await asio::this_coro::executor;
    platform::TaskGroup<ScannedDevice> group(executor);
    for (auto& host : hosts) group.add(queryModel(host, options.port, options.key));
    std::vector<ScannedDevice> devices;
    devices.reserve(hosts.size());
    // (A plain loop: g++ 12 miscompiles a co_await inside a while condition.)
    for (;;) {
        auto result = co_await group.next();
        if (!result) break;
        if (result->value) devices.push_back(std::move(*result->value));
    }
    std::stable_sort(devices.begin(), devices.end(),
                     [](const ScannedDevice& a, const ScannedDevice& b) { return a.host < b.host; });
    co_return devices;
}

asio::awaitable<std::vector<std::string>> DeviceScanner::probePorts(std::string prefix, uint16_t port,
                                                                    ProbeMonitor monitor) {
    auto run = std::make_shared<ProbeRun>();
    run->prefix = std::move(prefix);
    run->port = port;
    run->monitor = std::move(monitor);

    // A fixed set of workers stands in for the counting semaphore: a worker starts its next probe
    // only when its previous one has finished, so no more than this many are ever pending.
    auto executor = co_await asio::this_coro::executor;
    platform::TaskGroup<void> workers(executor);
    for (int i = 0; i < kMaxProbesInFlight; ++i) workers.add(probeWorker(run));
    co_await workers.waitAll();
    co_return std::move(run->hosts);
}

asio::awaitable<bool> DeviceScanner::isPortOpen(std::string host, uint16_t port, double timeout) {
    asio::error_code error;
    auto address = asio::ip::make_address_v4(host, error);
    if (error) co_return false;

    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<asio::ip::tcp::socket>(executor);
    socket->open(asio::ip::tcp::v4(), error);
    if (error) co_return false;

    // The timer closes the socket at the deadline, which ends the pending connect with an error.
    // It holds the socket itself, since its handler may run after this coroutine has returned.
    asio::steady_timer timer(executor, platform::toNanoseconds(timeout));
    timer.async_wait([socket](const asio::error_code& waitError) {
        if (waitError) return;
        asio::error_code ignored;
        socket->close(ignored);
    });

    asio::ip::tcp::endpoint endpoint(address, port);
    co_await socket->async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
    timer.cancel();
    bool open = !error && socket->is_open();
    asio::error_code ignored;
    socket->close(ignored);
    co_return open;
}

std::optional<std::string> DeviceScanner::localWiFiIP(const std::optional<std::string>& interfaceSetting) {
    return chooseInterfaceAddress(listInterfaceAddresses(), interfaceSetting);
}

}  // namespace kestro::discovery
