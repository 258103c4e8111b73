// delay_proxy: a loopback TCP proxy that adds a round-trip time, and optionally a rate limit, for
// measuring transfers as if the TV were across a real network. One process can serve many
// addresses (--route, repeatable), each forwarding to its own target with the same delay and rate.

#include "delay_proxy.h"

#include <CLI/CLI.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <sys/prctl.h>

#include <cmath>
#include <cstdio>
#include <csignal>
#include <utility>
#include <vector>

namespace {
// Splits at the last colon, so an IPv6 address keeps its own: "::1:8080" gives ::1 and port 8080.
// The address must be numeric, since make_address() looks up no host names and throws on what it
// cannot parse.
asio::ip::tcp::endpoint parseEndpoint(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("expected ADDR:PORT, got " + text);
    auto address = asio::ip::make_address(text.substr(0, colon));
    const std::string portText = text.substr(colon + 1);
    // std::stoul alone would take leading spaces, a sign or trailing letters. Five digits at most
    // also keep it from overflowing, and a value such as 70000 is left to the range check below.
    if (portText.empty() || portText.find_first_not_of("0123456789") != std::string::npos || portText.size() > 5) {
        throw std::invalid_argument("bad port in " + text);
    }
    unsigned long port = std::stoul(portText);
    if (port > 65535) throw std::invalid_argument("port out of range in " + text);
    return {address, static_cast<uint16_t>(port)};
}

// "LISTEN=TARGET", both ADDR:PORT.
std::pair<asio::ip::tcp::endpoint, asio::ip::tcp::endpoint> parseRoute(const std::string& text) {
    auto equals = text.find('=');
    if (equals == std::string::npos) throw std::invalid_argument("expected LISTEN=TARGET, got " + text);
    return {parseEndpoint(text.substr(0, equals)), parseEndpoint(text.substr(equals + 1))};
}
}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Forwards TCP on loopback, holding every piece of data for half the round trip in each direction, "
                 "optionally at a limited rate."};
    std::string listen = "127.0.0.1:0";
    std::string target;
    std::vector<std::string> routes;
    double rttMs = 0;
    double rateMbit = 0;
    auto* listenOption = app.add_option("--listen", listen, "ADDR:PORT to listen on (port 0: a free one)")->capture_default_str();
    auto* targetOption = app.add_option("--target", target, "ADDR:PORT to forward to");
    auto* routeOption = app.add_option("--route", routes, "LISTEN=TARGET, both ADDR:PORT; repeatable, instead of --listen/--target")
                            ->type_name("LISTEN=TARGET");
    // CLI11 rejects --route given along with either of the others; the default value of --listen
    // does not count as given.
    routeOption->excludes(targetOption)->excludes(listenOption);
    app.add_option("--rtt-ms", rttMs, "round-trip time to add, in milliseconds")->required()->check(CLI::NonNegativeNumber);
    app.add_option("--rate-mbit", rateMbit, "most megabits (10^6 bits) per second in each direction; 0: no limit")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    CLI11_PARSE(app, argc, argv);
    // Neither option can be marked required, as one of the two is enough, so the check is made by
    // hand after parsing.
    if (routes.empty() && target.empty()) {
        std::fprintf(stderr, "delay_proxy: give --target ADDR:PORT or at least one --route LISTEN=TARGET\n");
        return 2;
    }

    // The default timer slack (50 µs) would add itself to every delay; ask for precise wake-ups.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    asio::io_context io;
    std::vector<std::shared_ptr<kestro::delayproxy::DelayProxy>> proxies;
    try {
        // All addresses are parsed before the first proxy starts, so a mistake in a later route
        // ends the program before anything listens.
        std::vector<std::pair<asio::ip::tcp::endpoint, asio::ip::tcp::endpoint>> pairs;
        if (routes.empty()) pairs.emplace_back(parseEndpoint(listen), parseEndpoint(target));
        for (const auto& route : routes) pairs.push_back(parseRoute(route));
        for (const auto& [from, to] : pairs) {
            kestro::delayproxy::DelayProxy::Options options;
            options.listen = from;
            options.target = to;
            // Half the round trip goes to each direction, in whole microseconds: 5 ms gives 5 *
            // 1000 / 2 = 2500.
            options.oneWayDelay = std::chrono::microseconds(std::llround(rttMs * 1000.0 / 2.0));
            // 300 becomes 300000000 bits per second, and 0 stays 0, which means no limit.
            options.rateBitsPerSecond = static_cast<uint64_t>(std::llround(rateMbit * 1e6));
            auto proxy = kestro::delayproxy::DelayProxy::start(io.get_executor(), options);
            // The runner reads these lines to learn the ports.
            std::printf("listening on %s:%u for %s:%u\n", from.address().to_string().c_str(), proxy->port(),
                        to.address().to_string().c_str(), to.port());
            proxies.push_back(std::move(proxy));
        }
        // Output to a pipe is buffered in full, and io.run() below blocks until a signal, so
        // without the flush a waiting reader would not see the ports.
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "delay_proxy: %s\n", e.what());
        return 1;
    }

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The proxies' pending accepts keep io.run() busy, so a signal has to stop the loop. Stopping
    // does not wait for open connections: data still held back for its delay is not sent.
    signals.async_wait([&](const std::error_code& error, int) {
        if (!error) io.stop();
    });
    io.run();
    return 0;
}
