// kestro-key-steps: where the milliseconds of a cold key press go. It does what `kestro -s HOST key
// home` does, with the client core and in the same order, but one step at a time, and prints one
// JSON object with the milliseconds of each step:
//
//   process_start   from the launcher's clock reading before fork() (KESTRO_BENCH_LAUNCH_NS, set by
//                   kestro-peak-rss) until main(): fork, exec, loading and relocating the shared
//                   libraries, static constructors
//   runtime         the network thread (platform::Runtime)
//   openssl_init    OpenSSL's own start, as the key manager starts it (without the configuration
//                   file and the error texts)
//   key_load        the client key: the key file read and parsed (ADBKeyManager::privateKey)
//   prepare         the first signature readied (ADBKeyManager::prepareToSign: OpenSSL's set-up of
//                   signing, done with a throwaway signature); the command does this while its
//                   connection is being made
//   first_signature the first signature of a token after that
//   tcp             the TCP connection
//   handshake       CNXN, AUTH token, signature (a warm one, as `warm_signature`), CNXN
//   shell           "input keyevent 3" through a KeySender, as the command sends it, until its
//                   status line has come
//   close           the connection closed and its tasks ended
//   runtime_stop    the network thread joined
// and `since_launch` (the time from the launch to the end of the last step), so the launcher's
// total minus it is the process's exit (static destructors, OpenSSL's clean-up, unmapping).
//
// In the command the key is read and the signature readied while the connection is being made;
// here the steps are apart so that each can be timed.
//
//   kestro-key-steps --target 127.0.0.1:PORT [--code 3]

#include "adb/client_key.h"
#include "adb/connection.h"
#include "adb/services/key_sender.h"
#include "adb/tcp_transport.h"
#include "keys/key_manager.h"
#include "platform/runtime.h"

#include <CLI/CLI.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace {
namespace adb = kestro::adb;
namespace keys = kestro::keys;

constexpr double kHandshakeSeconds = 20;

int64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Splits "ADDR:PORT".
std::pair<std::string, uint16_t> hostAndPort(const std::string& target) {
    auto colon = target.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("expected ADDR:PORT, got " + target);
    return {target.substr(0, colon), static_cast<uint16_t>(std::stoul(target.substr(colon + 1)))};
}

// Records the milliseconds since the previous mark under a name.
class Stopwatch {
public:
    Stopwatch() : last_(monotonicNanoseconds()) {}
    void mark(const char* name) {
        int64_t now = monotonicNanoseconds();
        steps_[name] = static_cast<double>(now - last_) / 1e6;
        last_ = now;
    }
    int64_t last() const { return last_; }
    nlohmann::ordered_json& steps() { return steps_; }

private:
    int64_t last_;
    nlohmann::ordered_json steps_;
};

asio::awaitable<std::shared_ptr<adb::TcpTransport>> connectTcp(std::string host, uint16_t port) {
    auto transport = adb::TcpTransport::create(co_await asio::this_coro::executor);
    co_await transport->connect(std::move(host), port);
    co_return transport;
}

asio::awaitable<std::shared_ptr<adb::ADBConnection>> handshake(std::shared_ptr<adb::TcpTransport> transport,
                                                               std::string name, keys::ClientKey* key) {
    auto connection = adb::ADBConnection::createOver(co_await asio::this_coro::executor, std::move(transport),
                                                     std::move(name), adb::clientKeyFrom(*key));
    co_await connection->connect(kHandshakeSeconds);
    co_return connection;
}

asio::awaitable<void> pressKey(std::shared_ptr<adb::ADBConnection> connection, int code) {
    co_await adb::KeySender::create(std::move(connection))->send(code);
}

asio::awaitable<void> closeConnection(std::shared_ptr<adb::ADBConnection> connection) { co_await connection->close(); }
}  // namespace

int main(int argc, char** argv) {
    const int64_t entered = monotonicNanoseconds();
    std::optional<int64_t> launched;
    if (const char* text = std::getenv("KESTRO_BENCH_LAUNCH_NS")) launched = std::strtoll(text, nullptr, 10);

    CLI::App app{"Times each step of a cold key press with the client core (JSON on standard output)."};
    std::string target;
    int code = 3;
    app.add_option("--target", target, "HOST:PORT of the box")->required();
    app.add_option("--code", code, "key code to press")->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    nlohmann::ordered_json result;
    try {
        auto [host, port] = hostAndPort(target);
        Stopwatch watch;
        result["process_start"] = launched ? nlohmann::json(static_cast<double>(entered - *launched) / 1e6) : nullptr;
        std::optional<kestro::platform::Runtime> runtime(std::in_place);
        watch.mark("runtime");
        auto& key = keys::ADBKeyManager::shared();
        watch.mark("openssl_init");
        key.privateKey();
        watch.mark("key_load");
        key.prepareToSign();
        watch.mark("prepare");
        const std::vector<uint8_t> token(20, 0x5A);
        key.sign(token);
        watch.mark("first_signature");
        key.sign(token);
        watch.mark("warm_signature");
        auto transport = runtime->runSync(connectTcp(host, port));
        watch.mark("tcp");
        auto connection = runtime->runSync(handshake(transport, target, &key));
        watch.mark("handshake");
        runtime->runSync(pressKey(connection, code));
        watch.mark("shell");
        runtime->runSync(closeConnection(connection));
        watch.mark("close");
        connection.reset();
        transport.reset();
        runtime.reset();
        watch.mark("runtime_stop");
        for (auto& [name, value] : watch.steps().items()) result[name] = value;
        result["since_launch"] =
            launched ? nlohmann::json(static_cast<double>(watch.last() - *launched) / 1e6) : nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestro-key-steps: %s\n", e.what());
        return 1;
    }
    std::cout << result.dump() << std::endl;
    return 0;
}
