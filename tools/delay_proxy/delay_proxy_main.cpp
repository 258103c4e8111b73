// delay_proxy: a loopback TCP proxy that adds a round-trip time, for measuring transfers as if the
// TV were across a real network.

#include "delay_proxy.h"

#include <CLI/CLI.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <sys/prctl.h>

#include <cmath>
#include <cstdio>
#include <csignal>

namespace {
asio::ip::tcp::endpoint parseEndpoint(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("expected ADDR:PORT, got " + text);
    auto address = asio::ip::make_address(text.substr(0, colon));
    unsigned long port = std::stoul(text.substr(colon + 1));
    if (port > 65535) throw std::invalid_argument("port out of range in " + text);
    return {address, static_cast<uint16_t>(port)};
}
}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Forwards TCP on loopback, holding every piece of data for half the round trip in each direction."};
    std::string listen = "127.0.0.1:0";
    std::string target;
    double rttMs = 0;
    app.add_option("--listen", listen, "ADDR:PORT to listen on (port 0: a free one)")->capture_default_str();
    app.add_option("--target", target, "ADDR:PORT to forward to")->required();
    app.add_option("--rtt-ms", rttMs, "round-trip time to add, in milliseconds")->required()->check(CLI::NonNegativeNumber);
    CLI11_PARSE(app, argc, argv);

    // The default timer slack (50 µs) would add itself to every delay; ask for precise wake-ups.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    asio::io_context io;
    std::shared_ptr<kestro::delayproxy::DelayProxy> proxy;
    try {
        kestro::delayproxy::DelayProxy::Options options;
        options.listen = parseEndpoint(listen);
        options.target = parseEndpoint(target);
        options.oneWayDelay = std::chrono::microseconds(std::llround(rttMs * 1000.0 / 2.0));
        proxy = kestro::delayproxy::DelayProxy::start(io.get_executor(), options);
        // The runner reads this line to learn the port.
        std::printf("listening on %s:%u\n", options.listen.address().to_string().c_str(), proxy->port());
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "delay_proxy: %s\n", e.what());
        return 1;
    }

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code& error, int) {
        if (!error) io.stop();
    });
    io.run();
    return 0;
}
