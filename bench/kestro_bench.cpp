// kestro-bench: the in-process measurements of the benchmark runner (bench/run_bench.py). Each
// mode connects to one box with the client core, measures one thing and prints one JSON object.
//
//   kestro-bench shell-rtt --target 127.0.0.1:PORT [--count N] [--warmup N]
//       shell("echo x") repeated on one open connection; every round trip timed on the network
//       thread itself, so no hand-over between threads is counted.
//   kestro-bench push --target HOST:PORT --file F --remote PATH [--repeat N]
//       connects once, then times each push alone (the handshake is reported apart).
//   kestro-bench key-burst --target HOST:PORT --codes 7,8,9 [--gap-ms 50]
//       connects, then presses the keys through one adb::KeySender (the sender of the remote
//       panel and of `kestro remote`), one every GAP milliseconds from this thread, as a thumb
//       would, and waits until the box has answered every press. Prints the wall-clock time of
//       the first press (seconds since 1970, to compare with the box's event times) and when
//       each press was answered.
//
// The client key comes from the usual places (KESTRO_CONFIG_DIR and KESTRO_DATA_DIR point them
// at a scratch folder in the runner).

#include "adb/services/install.h"
#include "adb/services/key_sender.h"
#include "adb/services/push.h"
#include "adb/services/shell.h"
#include "adb/connection.h"
#include "keys/key_manager.h"
#include "platform/runtime.h"

#include <CLI/CLI.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace adb = kestro::adb;
namespace keys = kestro::keys;
using kestro::adb::ADBConnection;
using Clock = std::chrono::steady_clock;

constexpr double kHandshakeSeconds = 60;
constexpr double kShellSeconds = 10;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ShellRun {
    double connectSeconds = 0;
    std::vector<double> roundTrips;  // seconds, in the order measured
};

asio::awaitable<ShellRun> measureShell(std::string target, int warmup, int count) {
    auto executor = co_await asio::this_coro::executor;
    auto connection = ADBConnection::create(executor, std::move(target), adb::clientKeyFrom(keys::ADBKeyManager::shared()));
    ShellRun run;
    auto start = Clock::now();
    co_await connection->connect(kHandshakeSeconds);
    run.connectSeconds = secondsSince(start);
    for (int i = 0; i < warmup + count; ++i) {
        auto begin = Clock::now();
        std::string output = co_await adb::shell(connection, "echo x", kShellSeconds);
        double took = secondsSince(begin);
        // A box that answered something else (or nothing, at the deadline) would make the
        // figure meaningless.
        if (output != "x\n") throw std::runtime_error("unexpected shell output: \"" + output + "\"");
        if (i >= warmup) run.roundTrips.push_back(took);
    }
    connection->disconnect();
    co_return run;
}

struct PushRun {
    double connectSeconds = 0;
    std::vector<double> pushSeconds;
};

asio::awaitable<PushRun> measurePush(std::string target, std::string file, std::string remote, int repeat) {
    auto executor = co_await asio::this_coro::executor;
    auto connection = ADBConnection::create(executor, std::move(target), adb::clientKeyFrom(keys::ADBKeyManager::shared()));
    PushRun run;
    auto start = Clock::now();
    co_await connection->connect(kHandshakeSeconds);
    run.connectSeconds = secondsSince(start);
    for (int i = 0; i < repeat; ++i) {
        auto begin = Clock::now();
        co_await adb::push(connection, file, remote);
        run.pushSeconds.push_back(secondsSince(begin));
    }
    connection->disconnect();
    co_return run;
}

asio::awaitable<std::shared_ptr<ADBConnection>> openConnection(std::string target) {
    auto executor = co_await asio::this_coro::executor;
    auto connection = ADBConnection::create(executor, std::move(target), adb::clientKeyFrom(keys::ADBKeyManager::shared()));
    co_await connection->connect(kHandshakeSeconds);
    co_return connection;
}

asio::awaitable<void> closeConnection(std::shared_ptr<ADBConnection> connection) { co_await connection->close(); }

double epochSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct BurstRun {
    double firstPressEpoch = 0;
    std::vector<double> pressedAt;   // seconds after the first press
    std::vector<double> answeredAt;  // seconds after the first press, in the order of the presses
    std::vector<std::string> errors;
};

// Presses `codes` through one KeySender, `gap` apart, and waits (at most `limit`) for every answer.
BurstRun pressBurst(kestro::platform::Runtime& runtime, const std::string& target, const std::vector<int>& codes,
                    std::chrono::milliseconds gap, std::chrono::seconds limit) {
    auto connection = runtime.runSync(openConnection(target));
    auto sender = adb::KeySender::create(connection);
    BurstRun run;
    run.pressedAt.resize(codes.size());
    run.answeredAt.assign(codes.size(), -1);
    run.errors.resize(codes.size());
    std::mutex mutex;
    std::condition_variable answered;
    size_t answers = 0;
    const auto start = Clock::now();
    run.firstPressEpoch = epochSeconds();
    for (size_t i = 0; i < codes.size(); ++i) {
        std::this_thread::sleep_until(start + gap * static_cast<int>(i));
        run.pressedAt[i] = secondsSince(start);
        sender->press(codes[i], adb::KeyPress::tap, [&, i](std::exception_ptr error) {
            std::lock_guard lock(mutex);
            run.answeredAt[i] = secondsSince(start);
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    run.errors[i] = e.what();
                }
            }
            ++answers;
            answered.notify_all();
        });
    }
    {
        std::unique_lock lock(mutex);
        if (!answered.wait_for(lock, limit, [&] { return answers == codes.size(); })) {
            throw std::runtime_error("the box answered " + std::to_string(answers) + " of " +
                                     std::to_string(codes.size()) + " presses in time");
        }
    }
    runtime.runSync(closeConnection(connection));
    return run;
}

std::vector<int> parseCodes(const std::string& text) {
    std::vector<int> codes;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) codes.push_back(std::stoi(item));
    if (codes.empty()) throw std::invalid_argument("no key codes given");
    return codes;
}

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    double position = q * static_cast<double>(values.size() - 1);
    size_t below = static_cast<size_t>(position);
    size_t above = std::min(below + 1, values.size() - 1);
    double fraction = position - static_cast<double>(below);
    return values[below] + (values[above] - values[below]) * fraction;
}
}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"In-process measurements of the Kestro client core against one box (JSON on standard output)."};
    app.require_subcommand(1);

    std::string target;
    int count = 200;
    int warmup = 10;
    auto* shellMode = app.add_subcommand("shell-rtt", "median round trip of shell(\"echo x\") on one open connection");
    shellMode->add_option("--target", target, "HOST:PORT of the box")->required();
    shellMode->add_option("--count", count, "measured round trips")->capture_default_str()->check(CLI::PositiveNumber);
    shellMode->add_option("--warmup", warmup, "round trips run first and not counted")->capture_default_str()
        ->check(CLI::NonNegativeNumber);

    std::string file;
    std::string remote;
    int repeat = 1;
    auto* pushMode = app.add_subcommand("push", "time of push(file) on an open connection");
    pushMode->add_option("--target", target, "HOST:PORT of the box (or of a proxy in front of it)")->required();
    pushMode->add_option("--file", file, "local file")->required()->check(CLI::ExistingFile);
    pushMode->add_option("--remote", remote, "path on the box")->required();
    pushMode->add_option("--repeat", repeat, "pushes on the same connection")->capture_default_str()
        ->check(CLI::PositiveNumber);
    std::string codesText;
    int gapMs = 50;
    auto* burstMode = app.add_subcommand("key-burst", "presses through one KeySender, GAP ms apart");
    burstMode->add_option("--target", target, "HOST:PORT of the box (or of a proxy in front of it)")->required();
    burstMode->add_option("--codes", codesText, "key codes, comma-separated, pressed in this order")->required();
    burstMode->add_option("--gap-ms", gapMs, "milliseconds between presses")->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    CLI11_PARSE(app, argc, argv);

    nlohmann::ordered_json result;
    try {
        kestro::platform::Runtime runtime;
        if (shellMode->parsed()) {
            ShellRun run = runtime.runSync(measureShell(target, warmup, count));
            result["mode"] = "shell-rtt";
            result["connect_s"] = run.connectSeconds;
            result["count"] = run.roundTrips.size();
            result["median_s"] = quantile(run.roundTrips, 0.5);
            result["p10_s"] = quantile(run.roundTrips, 0.1);
            result["p90_s"] = quantile(run.roundTrips, 0.9);
        } else if (burstMode->parsed()) {
            BurstRun run = pressBurst(runtime, target, parseCodes(codesText), std::chrono::milliseconds(gapMs),
                                      std::chrono::seconds(120));
            result["mode"] = "key-burst";
            result["first_press_epoch_s"] = run.firstPressEpoch;
            result["pressed_s"] = run.pressedAt;
            result["answered_s"] = run.answeredAt;
            result["errors"] = run.errors;
        } else {
            PushRun run = runtime.runSync(measurePush(target, file, remote, repeat));
            result["mode"] = "push";
            result["connect_s"] = run.connectSeconds;
            result["push_s"] = run.pushSeconds;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestro-bench: %s\n", e.what());
        return 1;
    }
    std::cout << result.dump() << std::endl;
    return 0;
}
