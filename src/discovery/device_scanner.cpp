#include "discovery/device_scanner.h"

#include "adb/banner.h"
#include "adb/message.h"
#include "adb/message_decoder.h"
#include "discovery/local_address.h"
#include "discovery/scan_order.h"
#include "platform/durations.h"
#include "platform/tasks.h"

#include <asio/ip/address_v4.hpp>
#include <asio/write.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace kestro::discovery {

namespace {
// The shared state of one sweep. Its workers all run on one executor (the network thread), so
// the fields need no lock.
struct ProbeRun {
    std::vector<std::string> order;
    uint16_t port = 0;
    ProbeMonitor monitor;
    size_t next = 0;
    std::vector<std::string> hosts;
    // Set when the sweep identifies what it finds (a scan), rather than only listing open ports.
    bool identify = false;
    std::shared_ptr<adb::ClientKey> key;
    std::set<std::string> savedHosts;
    std::function<void(const ScannedDevice&)> onFound;
    std::vector<ScannedDevice> devices;
};

// One of the kMaxProbesInFlight workers: takes the next address, probes it, and goes on until
// every address has been taken. The addresses are taken in order, so the probes start in order.
// A host that answers is asked for its model by the same worker, at once: the boxes that the
// neighbour table knows are listed long before the last silent address times out, and a worker
// holds one socket at a time, so the sweep never has more than kMaxProbesInFlight open.
asio::awaitable<void> probeWorker(std::shared_ptr<ProbeRun> run) {
    while (run->next < run->order.size()) {
        bool cancelled = co_await platform::isCancelled();
        if (cancelled) co_return;
        std::string host = run->order[run->next++];
        if (run->monitor.willProbe) run->monitor.willProbe(host);
        bool open = co_await DeviceScanner::isPortOpen(host, run->port, platform::durations().probeConnect);
        if (run->monitor.didProbe) run->monitor.didProbe(host, open);
        if (!open) continue;
        run->hosts.push_back(host);
        if (!run->identify) continue;
        auto signingKey = run->savedHosts.count(host) ? run->key : nullptr;
        ScannedDevice device = co_await DeviceScanner::queryModel(std::move(host), run->port, std::move(signingKey));
        if (run->onFound) run->onFound(device);
        run->devices.push_back(std::move(device));
    }
}

asio::awaitable<std::vector<std::string>> sweepAddresses(std::shared_ptr<ProbeRun> run) {
    // A fixed set of workers stands in for the counting semaphore: a worker starts its next probe
    // only when its previous one has finished, so no more than this many are ever pending.
    auto executor = co_await asio::this_coro::executor;
    platform::TaskGroup<void> workers(executor);
    for (int i = 0; i < DeviceScanner::kMaxProbesInFlight; ++i) workers.add(probeWorker(run));
    co_await workers.waitAll();
    co_return std::move(run->hosts);
}

// Reads one whole message from the socket; throws on a closed socket or a message that fails
// the decoder's checks.
asio::awaitable<adb::ADBMessage> readScanMessage(asio::ip::tcp::socket& socket, adb::MessageDecoder& decoder) {
    for (;;) {
        if (auto message = decoder.next()) co_return std::move(*message);
        auto into = decoder.buffer();
        size_t count = co_await socket.async_read_some(asio::buffer(into.data(), into.size()), asio::use_awaitable);
        decoder.commit(count);
    }
}

asio::awaitable<void> writeScanMessage(asio::ip::tcp::socket& socket, const adb::ADBMessage& message) {
    auto bytes = message.encoded();
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
}

// The exchange itself; the caller bounds it in time by closing the socket.
asio::awaitable<void> exchangeBanner(std::shared_ptr<asio::ip::tcp::socket> socket, asio::ip::tcp::endpoint endpoint,
                                     std::shared_ptr<adb::ClientKey> signingKey, ScannedDevice& device) {
    co_await socket->async_connect(endpoint, asio::use_awaitable);
    // (Messages are named first: g++ 12 destroys temporaries inside co_await operands twice.)
    const adb::ADBMessage hello{adb::A_CNXN, adb::kVersion, adb::kMaxPayload, adb::adbCString("host::")};
    co_await writeScanMessage(*socket, hello);
    // A box's banner is small; one that sends more than this before its CNXN is not answered.
    adb::MessageDecoder decoder(64 * 1024);
    bool signatureSent = false;
    for (;;) {
        adb::ADBMessage message = co_await readScanMessage(*socket, decoder);
        if (message.command == adb::A_CNXN) {
            if (auto model = adb::bannerModel(message.data)) device.model = std::move(*model);
            device.needsAuthorization = false;
            co_return;
        }
        if (message.command != adb::A_AUTH || message.arg0 != adb::kAuthToken) continue;
        device.needsAuthorization = true;
        // A second token means the signature was not accepted: only the public key (and a person
        // at the TV) would let us in, and a scan sends neither.
        if (!signingKey || signatureSent) co_return;
        const adb::ADBMessage signature{adb::A_AUTH, adb::kAuthSignature, 0, signingKey->sign(message.data)};
        co_await writeScanMessage(*socket, signature);
        signatureSent = true;
    }
}
}  // namespace

asio::awaitable<ScannedDevice> DeviceScanner::queryModel(std::string host, uint16_t port,
                                                         std::shared_ptr<adb::ClientKey> signingKey) {
    ScannedDevice device;
    device.host = host;
    device.model = kFallbackModel;
    asio::error_code error;
    auto address = asio::ip::make_address_v4(host, error);
    if (error) co_return device;

    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<asio::ip::tcp::socket>(executor);
    // The timer closes the socket at the deadline, which ends whatever read or write is pending.
    // It holds the socket itself, since its handler may run after this coroutine has returned.
    asio::steady_timer timer(executor, platform::toNanoseconds(platform::durations().handshakeScan));
    timer.async_wait([socket](const asio::error_code& waitError) {
        if (waitError) return;
        asio::error_code ignored;
        socket->close(ignored);
    });
    const asio::ip::tcp::endpoint endpoint(address, port);
    try {
        co_await exchangeBanner(socket, endpoint, std::move(signingKey), device);
    } catch (...) {
        // No answer, a closed connection or a malformed message: what was learnt so far stands.
    }
    timer.cancel();
    socket->close(error);
    co_return device;
}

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

    auto run = std::make_shared<ProbeRun>();
    run->order = probeOrder(*prefix, options.neighbours ? *options.neighbours : kernelNeighbours(*prefix));
    run->port = options.port;
    run->monitor = std::move(options.monitor);
    run->identify = true;
    run->key = std::move(options.key);
    run->savedHosts = std::move(options.savedHosts);
    run->onFound = std::move(options.onFound);
    co_await sweepAddresses(run);

    std::vector<ScannedDevice> devices = std::move(run->devices);
    std::stable_sort(devices.begin(), devices.end(),
                     [](const ScannedDevice& a, const ScannedDevice& b) { return hostComesBefore(a.host, b.host); });
    co_return devices;
}

asio::awaitable<std::vector<std::string>> DeviceScanner::probePorts(std::string prefix, uint16_t port,
                                                                    ProbeMonitor monitor) {
    auto run = std::make_shared<ProbeRun>();
    run->order = probeOrder(prefix, {});
    run->port = port;
    run->monitor = std::move(monitor);
    co_return co_await sweepAddresses(run);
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

std::set<std::string> DeviceScanner::savedAddresses(const std::vector<std::string>& savedHosts, uint16_t port) {
    std::set<std::string> addresses;
    const std::string portSuffix = ":" + std::to_string(port);
    for (const auto& host : savedHosts) {
        std::string bare = host;
        if (bare.size() > portSuffix.size() && bare.compare(bare.size() - portSuffix.size(), portSuffix.size(), portSuffix) == 0) {
            bare.resize(bare.size() - portSuffix.size());
        } else if (port != adb::ADBConnection::kDefaultPort) {
            continue;
        }
        asio::error_code error;
        asio::ip::make_address_v4(bare, error);
        if (!error) addresses.insert(std::move(bare));
    }
    return addresses;
}

std::optional<std::string> DeviceScanner::localWiFiIP(const std::optional<std::string>& interfaceSetting) {
    return chooseInterfaceAddress(listInterfaceAddresses(), interfaceSetting);
}

}  // namespace kestro::discovery
