#pragma once

namespace kestro::platform {

// Every fixed wait of the system, in seconds. Production code reads them through durations();
// only tests change them, through setDurationsForTesting(), to avoid sleeping for minutes.
struct Durations {
    double tcpReady = 10;           // TCP connection must become ready
    double openStream = 15;         // device must answer an OPEN
    double messageRest = 15;        // a message that has begun to arrive must arrive whole
    double pushAcknowledgement = 30; // device must acknowledge each piece of a push, and answer its end
    double handshakeScreen = 60;    // handshake from the device screen (a person may have to allow the key)
    double handshakeScan = 6;       // handshake of the scanner's model query
    double keyEvent = 10;           // shell deadline of one key press
    double shellAction = 10;        // shell deadline of text input, reboot and clean-up
    double installScript = 600;     // the install script's shell deadline
    double installPollInterval = 3; // pause between two readings of the install log
    double installPollQuery = 8;    // deadline of one reading of the install log
    double installDeadline = 600;   // the log poller gives up after this long
    double probeConnect = 1;        // one scanner port probe
    double reconnectDelay = 2;      // pause between automatic reconnect attempts
    double livenessProbe = 3;       // the shell probe after a return from the background
};

const Durations& durations();

// Test-only seam: replaces the durations for the rest of the process (or until called again).
void setDurationsForTesting(const Durations& shortened);

}  // namespace kestro::platform
