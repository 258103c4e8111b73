#pragma once

#include "adb/client_key.h"
#include "cli/actions.h"
#include "cli/run_board.h"
#include "cli/transfer_slots.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kestro::adb {
class ADBConnection;
}

namespace kestro::cli {

// One command on several boxes at once: a connection to each box, all on the network thread, each
// box running the command's steps in order, and at most `jobs` transfers at a time across all of
// them. A box that cannot be reached, refuses the key or fails a step does not hold up the others.
// Everything it learns goes to the board. Used on the network thread only.
class BoxRun : public std::enable_shared_from_this<BoxRun> {
public:
    struct Plan {
        std::vector<std::string> hosts;
        std::vector<Action> actions;
        size_t jobs = 4;
        // Whether Ctrl-C (SIGINT) is taken over while the run lasts: the first stops starting new
        // work, the second cuts the steps under way short.
        bool handleInterrupts = false;
        // Whether a shell step's output goes to the board as it arrives (and not only at its end).
        bool streamOutput = false;
    };

    static std::shared_ptr<BoxRun> create(asio::any_io_executor executor, Plan plan, std::shared_ptr<RunBoard> board,
                                          std::shared_ptr<adb::ClientKey> key);

    // Runs every box to its end and closes its connection; returns when all are done.
    asio::awaitable<void> run();

    // Starts no new step: a box that is still connecting is let go, a step that waits for a
    // transfer slot does not start, and each step under way runs to its end (so an install's
    // clean-up still reaches its box).
    void stop();
    // stop(), and the steps under way end at once: every connection is closed.
    void cutShort();

private:
    BoxRun(asio::any_io_executor executor, Plan plan, std::shared_ptr<RunBoard> board, std::shared_ptr<adb::ClientKey> key);

    static asio::awaitable<void> runBox(std::shared_ptr<BoxRun> self, size_t box);
    void reportNotRun(size_t box, size_t fromStep, const std::string& why);
    ActionEvents eventsFor(size_t box, size_t step);

    asio::any_io_executor executor_;
    Plan plan_;
    std::shared_ptr<RunBoard> board_;
    std::shared_ptr<adb::ClientKey> key_;
    TransferSlots slots_;
    std::vector<std::shared_ptr<adb::ADBConnection>> connections_;
    std::vector<bool> connected_;
    int interruptions_ = 0;
};

}  // namespace kestro::cli
