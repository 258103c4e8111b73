/*
 * Runs shell command lines against a box that lives in a temporary folder and in memory. FakeBox
 * answers the shell from fields a test can set, and keeps events, reboots and dropped connections
 * for later checks. runShell drives one line, gathers its output into a shared ShellRun and
 * returns a copy; runOk and expectLine add checks on top. Options must be set on the box before
 * the run that should see them, and the box's state carries over from one run to the next.
 */
#pragma once

// A stand-in for the box around its shell, and a way to run one command line to its end, for the
// tests of the shell's commands.

#include "tvbox/device_state.h"
#include "tvbox/shell.h"

#include "../../support/temp_dir.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace kestro::tvbox::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Real time allowed for one run, so that a hanging command line fails its test instead of blocking
// the test program. The failure message in runShell spells out "10 s", so change both together.
inline constexpr auto kRunBound = std::chrono::seconds(10);

// A private folder that holds the box's data folder ("box") and, beside it, things the box must
// never reach.
class TempFolder : public kestro::testing::TempDir {
public:
    TempFolder() : TempDir("kestro-shell") {}
};

class FakeBox : public ShellEnvironment {
public:
    FakeBox() : root_(folder_.path() / "box") {
        fs::create_directories(root_ / "data/local/tmp");
        properties_ = {{"ro.product.model", "TestBox"}, {"ro.build.version.release", "11"}};
        device_ = std::make_unique<DeviceState>(root_);
    }

    const fs::path& dataRoot() const override { return root_; }
    const std::map<std::string, std::string>& properties() const override { return properties_; }
    double inputDelaySeconds() const override { return inputDelay; }
    double inputJitterSeconds() const override { return inputJitter; }
    const PackageManagerOptions& packageManager() const override { return packageManagerOptions; }
    bool rebootRefused() const override { return refuseReboot; }
    DeviceState& device() override { return *device_; }
    void recordEvent(json event) override { events.push_back(std::move(event)); }
    void reboot() override { ++reboots; }
    void dropConnection() override { ++drops; }

    const fs::path& outside() const { return folder_.path(); }
    void setProperty(const std::string& name, const std::string& value) { properties_[name] = value; }

    void writeFile(const std::string& devicePath, const std::string& content) {
        // relative_path() drops the leading slash. Joining root_ with an absolute path would
        // discard root_ and reach the host's own files; this way "/data/local/tmp/app.apk" lands
        // under root_.
        fs::path path = root_ / fs::path(devicePath).relative_path();
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the content is flushed
        // before a command reads the file.
        std::ofstream(path, std::ios::binary) << content;
    }
    std::optional<std::string> readFile(const std::string& devicePath) const {
        std::ifstream in(root_ / fs::path(devicePath).relative_path(), std::ios::binary);
        // Keeps a file that cannot be opened apart from an empty one, which yields an empty
        // string.
        if (!in) return std::nullopt;
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

    std::vector<json> eventsNamed(const std::string& name) const {
        std::vector<json> found;
        for (const auto& event : events) {
            // at() throws on an event without this key, so a malformed record fails the test
            // instead of being skipped.
            if (event.at("event") == name) found.push_back(event);
        }
        return found;
    }
    std::string typedText() const {
        std::string text;
        for (const auto& event : eventsNamed("text")) text += event.at("text").get<std::string>();
        return text;
    }

    double inputDelay = 0;
    double inputJitter = 0;
    bool refuseReboot = false;
    PackageManagerOptions packageManagerOptions;
    std::vector<json> events;
    int reboots = 0;
    int drops = 0;

private:
    // Declared first because root_ is built from it, and destroyed last, so the folder outlives
    // device_, which works inside it.
    TempFolder folder_;
    fs::path root_;
    std::map<std::string, std::string> properties_;
    std::unique_ptr<DeviceState> device_;
};

// chunks and arrivals grow together: arrivals[i] is the time at which chunks[i] was stored. If the
// run never completes, finished stays false and status stays -1.
struct ShellRun {
    std::vector<std::string> chunks;
    std::vector<Clock::time_point> arrivals;
    bool finished = false;
    int status = -1;
    std::exception_ptr error;

    std::string output() const {
        std::string text;
        for (const auto& chunk : chunks) text += chunk;
        return text;
    }
};

// Takes both parameters by value because an asio awaitable starts only when awaited; the coroutine
// frame must own what it uses by then.
inline asio::awaitable<void> collect(std::shared_ptr<ShellRun> run, std::string text) {
    run->chunks.push_back(std::move(text));
    run->arrivals.push_back(Clock::now());
    co_return;
}

inline Shell::Output outputInto(const std::shared_ptr<ShellRun>& run) {
    return [run](std::string text) { return collect(run, std::move(text)); };
}

// Runs one command line to its end on an io_context of its own; `onChunk` runs after each piece
// of output has arrived.
inline ShellRun runShell(FakeBox& box, const std::string& line, std::function<void(asio::io_context&)> onChunk = {},
                  asio::cancellation_signal* cancel = nullptr) {
    asio::io_context context;
    Shell shell(box);
    auto run = std::make_shared<ShellRun>();
    Shell::Output out = outputInto(run);
    if (onChunk) {
        // Calls onChunk before collect stores the piece, and hands it the context so that it can
        // schedule work while the line is still running.
        out = [run, onChunk, &context](std::string text) {
            onChunk(context);
            return collect(run, std::move(text));
        };
    }
    // Stores an exception instead of letting it escape from run_for, so the caller decides whether
    // an error is acceptable. Look at error before trusting status.
    auto done = [run](std::exception_ptr error, int status) {
        run->finished = true;
        run->error = error;
        run->status = status;
    };
    if (cancel) {
        // Ties the caller's signal to this coroutine, so emitting it, for instance from onChunk,
        // requests cancellation of the running line.
        asio::co_spawn(context, shell.run(line, out), asio::bind_cancellation_slot(cancel->slot(), done));
    } else {
        asio::co_spawn(context, shell.run(line, out), done);
    }
    // Returns early once no work is left. The check after it is not fatal, so an unfinished run
    // still hands back the output that arrived.
    context.run_for(kRunBound);
    EXPECT_TRUE(run->finished) << "the command line did not finish within 10 s: " << line;
    return *run;
}

// Runs a line that must end normally.
inline ShellRun runOk(FakeBox& box, const std::string& line) {
    // Only an exception counts as a failure here; a nonzero status is left to the caller.
    ShellRun run = runShell(box, line);
    EXPECT_FALSE(run.error) << "the command line failed: " << line;
    return run;
}





// One command line, what it prints and its status.
struct LineCase {
    std::string line;
    std::string output;
    int status;
};

// Runs the line on the box and checks what it printed and its status.
inline void expectLine(FakeBox& box, const LineCase& c) {
    SCOPED_TRACE(c.line);
    ShellRun run = runOk(box, c.line);
    EXPECT_EQ(run.output(), c.output);
    EXPECT_EQ(run.status, c.status);
}

inline bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
inline bool endsWith(const std::string& text, const std::string& suffix) {
    // The size check must come first: with a longer suffix the unsigned subtraction would wrap and
    // compare() would throw.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace kestro::tvbox::testing
