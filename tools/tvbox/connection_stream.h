#pragma once

// The parts of a connection that its two source files share: what the box keeps per stream.
// Included only by connection.cpp (transport, handshake) and connection_streams.cpp (streams
// and their services).

#include "tvbox/connection.h"
#include "tvbox/lease.h"
#include "tvbox/streamed_install.h"
#include "tvbox/shell.h"
#include "tvbox/sync_session.h"

#include "platform/oneshot.h"

#include <asio/cancellation_signal.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kestro::tvbox {

struct Connection::Stream {
    uint32_t localId = 0;
    uint32_t remoteId = 0;
    std::string service;
    bool stallAcks = false;
    bool closed = false;
    bool awaitingOkay = false;      // a WRTE of ours is out and not yet acknowledged
    bool closeWhenDrained = false;  // send CLSE once everything queued has been acknowledged
    std::string outbox;             // bytes for the client not yet sent; [outPos, end) remain
    size_t outPos = 0;
    std::vector<std::shared_ptr<platform::OneShot<bool>>> drained;  // writers waiting for the outbox
    // Cancels the running shell command. Emitted only while the command runs: once its coroutine
    // has ended, the slot may still point into the freed frame.
    asio::cancellation_signal cancel;
    bool shellRunning = false;
    // A shell stream: standard input as the client sends it, and how it is framed both ways.
    std::shared_ptr<ShellInput> input;
    bool shellProtocol = false;  // shell protocol v2: packets of a kind byte and a 32-bit length
    bool terminal = false;       // a PTY: "\n" goes out as "\r\n", standard error joins standard output
    std::string packetBuffer;    // a v2 packet from the client, as far as it has arrived
    bool okayOwed = false;       // a WRTE whose OKAY waits until the shell has taken some input
    std::unique_ptr<SyncSession> sync;
    // Bytes the sync session has not taken yet because it waits for a file, each with the lease
    // that keeps its receive buffer, and whether the OKAY for its WRTE is still owed.
    struct Backlog {
        Lease lease;
        std::span<const uint8_t> bytes;
        bool okayOwed = false;
    };
    std::deque<Backlog> syncBacklog;
    // A package streamed into the package manager (exec:cmd package install -S, abb_exec).
    std::unique_ptr<InstallSession> install;
    bool installFinishing = false;
};

// A text payload (a service name, a banner) up to its terminating zero byte.
inline std::string cStringOf(std::span<const uint8_t> payload) {
    std::string text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
}

}  // namespace kestro::tvbox
