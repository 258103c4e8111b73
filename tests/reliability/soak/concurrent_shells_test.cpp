// Eight boxes in one process, each running sixteen shell commands at once over one connection:
// every command gets exactly its own output, however the streams' data interleave.

#include "adb/services/install.h"
#include "adb/services/push.h"
#include "adb/services/shell.h"
#include "adb/connection.h"

#include "../../support/client_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kestro::adb {
namespace {
using namespace std::chrono_literals;

// Starts eight boxes with one connection each and, in every round, launches all 128 commands
// before it waits for any. Each reply is compared with text computed from the same box, shell and
// round numbers that built the command, so data delivered to the wrong stream shows as a mismatch.
// Afterwards the boxes' own records must show every command and a single connection. The coroutine
// here takes its arguments by value, so its frame keeps the connection and the command alive while
// it is suspended.
asio::awaitable<std::string> shellOn(std::shared_ptr<ADBConnection> connection, std::string command) {
    co_return co_await adb::shell(connection, std::move(command), 30);
}

using ConcurrentShells = testing::ClientTest;

TEST_F(ConcurrentShells, EightBoxesWithSixteenShellsEachKeepEveryOutputApart) {
    constexpr int kBoxes = 8, kShells = 16, kRounds = 3;
    std::vector<std::shared_ptr<tvbox::Box>> boxes;
    std::vector<std::shared_ptr<ADBConnection>> connections;
    for (int b = 0; b < kBoxes; ++b) {
        boxes.push_back(startBox([b](tvbox::BoxConfig& config) {
            config.address = "127.0.0." + std::to_string(20 + b);
            config.model = "Box " + std::to_string(b);
        }));
        connections.push_back(connected(*boxes.back()));
        // The model name tells the boxes apart: it shows that connection b reached box b.
        EXPECT_EQ(connections.back()->deviceModel(), "Box " + std::to_string(b));
    }

    // Each output is long enough to span several WRTEs, and the pause in the middle makes the
    // sixteen commands of a box overlap.
    auto expectedOutput = [](int b, int s, int round) {
        // Box 2, shell 3, round 1 gives the tag 2.3.1 and 3291 letters 'f'.
        std::string tag = std::to_string(b) + "." + std::to_string(s) + "." + std::to_string(round);
        return tag + ":" + std::string(3000 + 97 * s, static_cast<char>('a' + (b + s) % 26)) + "\n" + tag + ":end\n";
    };
    // The tag, length and letter must be computed exactly as in expectedOutput; the newlines there
    // come from the two echoes.
    auto command = [](int b, int s, int round) {
        std::string tag = std::to_string(b) + "." + std::to_string(s) + "." + std::to_string(round);
        return "echo " + tag + ":" + std::string(3000 + 97 * s, static_cast<char>('a' + (b + s) % 26)) +
               "; sleep 0.2; echo " + tag + ":end";
    };
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::future<std::string>> running;
        for (int b = 0; b < kBoxes; ++b) {
            for (int s = 0; s < kShells; ++s) running.push_back(testing::startOn(runtime, shellOn(connections[b], command(b, s, round))));
        }
        for (int b = 0; b < kBoxes; ++b) {
            for (int s = 0; s < kShells; ++s) {
                SCOPED_TRACE("box " + std::to_string(b) + ", shell " + std::to_string(s) + ", round " + std::to_string(round));
                // Futures were pushed box by box, so shell 3 of box 2 is at 2 * 16 + 3 = 35.
                EXPECT_EQ(testing::awaitFuture(running[b * kShells + s], 60s), expectedOutput(b, s, round));
            }
        }
    }
    for (int b = 0; b < kBoxes; ++b) {
        EXPECT_TRUE(connections[b]->isConnected());
        std::set<std::string> commands;
        // Tags make every command line of a box distinct, so the set must reach 16 * 3 = 48.
        for (const auto& event : boxes[b]->events("shell")) commands.insert(event["command"].get<std::string>());
        EXPECT_EQ(commands.size(), static_cast<size_t>(kShells * kRounds)) << "box " << b << " ran each command once";
        EXPECT_EQ(boxes[b]->connectionCount(), 1u) << "all of it over one connection";
    }
}

}  // namespace
}  // namespace kestro::adb
