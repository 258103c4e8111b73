#pragma once

#include "platform/runtime.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace kestro::cli {

// Where a command reads and writes. The executable passes the process's standard streams; tests
// pass string streams and say what would be a terminal.
struct Console {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    bool inIsTerminal = false;   // `remote` switches the terminal to raw mode
    bool errIsTerminal = false;  // progress bars and connection hints are drawn only on a terminal
    int inFd = -1;               // the terminal behind `in`, when inIsTerminal
    // A command on several boxes draws its live table there. Only a terminal whose cursor can
    // move counts (terminalCanMoveCursor()): elsewhere every command writes plain lines.
    bool outIsTerminal = false;
    int outFd = -1;              // the terminal behind `out` (its size), when outIsTerminal
    // Whether a command on boxes takes over Ctrl-C (SIGINT) while it runs: the first stops starting
    // new work and lets each box finish its step, the second cuts the steps short. Only the
    // executable does; a process that hosts the commands keeps its own handling.
    bool handlesInterrupts = false;
    // Whether the terminal (TERM) takes cursor movement; where it does not, nothing is redrawn in
    // place. errIsTerminal and outIsTerminal already include it.
    bool cursorMoves = true;
};

// Whether a terminal of this TERM takes cursor movement: not when TERM is unset, empty or "dumb".
bool terminalCanMoveCursor(const char* term);

// Runs one `kestro` command line (the arguments after the program name) and returns the exit
// status: 0 on success, 1 on any failure, whose text has then been written to console.err, 2 for a
// command line that was not understood, 130 when a command was interrupted with Ctrl-C, and for
// `kestro shell` the box's command's own status (124 when --timeout cut it).
// Every network operation runs on the runtime's thread; the calling thread waits for it.
int runCommandLine(const std::vector<std::string>& args, platform::Runtime& runtime, Console& console);

}  // namespace kestro::cli
