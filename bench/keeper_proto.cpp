// kestro-keeper-proto: a prototype, for measuring only, of a connection kept open between commands.
// adb's running server is why `adb shell input keyevent 3` pays no handshake; this program plays
// that part for one box: it connects once (one handshake, one RSA signature) and then takes key
// presses from a Unix socket, each line "CODE", answering "ok" or "error: TEXT" once the box has
// run the press. Presses go through one adb::KeySender, so they keep their order. The press itself
// is made by kestro-keeper-key, a client small enough that its start costs next to nothing; the
// runner compares it with adb's client.
//
//   kestro-keeper-proto --target 127.0.0.1:PORT --socket PATH      (runs until SIGTERM or SIGINT)

#include "adb/client_key.h"
#include "adb/connection.h"
#include "adb/services/key_sender.h"
#include "keys/key_manager.h"
#include "platform/runtime.h"

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/signal_set.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <future>
#include <istream>
#include <memory>
#include <string>

namespace {
namespace adb = kestro::adb;
using Local = asio::local::stream_protocol;
constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<std::shared_ptr<adb::ADBConnection>> openConnection(std::string target) {
    auto connection = adb::ADBConnection::create(co_await asio::this_coro::executor, std::move(target),
                                                 adb::clientKeyFrom(kestro::keys::ADBKeyManager::shared()));
    co_await connection->connect(20);
    co_return connection;
}

asio::awaitable<void> closeConnection(std::shared_ptr<adb::ADBConnection> connection) { co_await connection->close(); }

// One client: one line in, one line out.
asio::awaitable<void> serveOne(Local::socket socket, std::shared_ptr<adb::KeySender> sender) {
    asio::streambuf input(256);
    auto [readError, n] = co_await asio::async_read_until(socket, input, '\n', useTuple);
    if (readError) co_return;
    std::istream lines(&input);
    std::string line;
    std::getline(lines, line);
    int code = -1;
    auto [end, parseError] = std::from_chars(line.data(), line.data() + line.size(), code);
    std::string reply = "ok\n";
    if (parseError != std::errc() || end != line.data() + line.size() || code < 0 || code > 1000) {
        reply = "error: expected a key code, got \"" + line + "\"\n";
    } else {
        try {
            co_await sender->send(code);
        } catch (const std::exception& e) {
            reply = std::string("error: ") + e.what() + "\n";
        }
    }
    co_await asio::async_write(socket, asio::buffer(reply), useTuple);
}

asio::awaitable<void> acceptLoop(Local::acceptor& acceptor, std::shared_ptr<adb::KeySender> sender) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(useTuple);
        if (error) co_return;
        asio::co_spawn(acceptor.get_executor(), serveOne(std::move(socket), sender), asio::detached);
    }
}
}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Keeps one connection to a box open and takes key presses from a Unix socket (a prototype)."};
    std::string target;
    std::string socketPath;
    app.add_option("--target", target, "HOST:PORT of the box")->required();
    app.add_option("--socket", socketPath, "path of the Unix socket to listen on")->required();
    CLI11_PARSE(app, argc, argv);

    try {
        kestro::platform::Runtime runtime;
        auto connection = runtime.runSync(openConnection(target));
        auto sender = adb::KeySender::create(connection);
        ::unlink(socketPath.c_str());
        Local::acceptor acceptor(runtime.executor(), Local::endpoint(socketPath));
        std::promise<void> stopped;
        asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
        signals.async_wait([&](const std::error_code&, int) {
            // Runs once: the wait is not renewed.
            std::error_code ignored;
            acceptor.close(ignored);
            stopped.set_value();
        });
        asio::co_spawn(runtime.executor(), acceptLoop(acceptor, sender), asio::detached);
        std::printf("listening on %s\n", socketPath.c_str());
        std::fflush(stdout);
        stopped.get_future().wait();
        runtime.runSync(closeConnection(connection));
        // The loop ends before the acceptor and the signal set, made on this thread, go away.
        runtime.stop();
        ::unlink(socketPath.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestro-keeper-proto: %s\n", e.what());
        return 1;
    }
    return 0;
}
