// kestro: the command line over the Kestro core. All the work is in the kestro_cli library.

#include "cli/cli.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Every thread allocates from the one heap. A heap of its own for each thread (glibc's default)
    // means address-space changes that every other running thread of the process must follow,
    // about 0.2 ms of a short command, and the command's threads allocate little.
    ::mallopt(M_ARENA_MAX, 1);
    std::vector<std::string> args(argv + 1, argv + argc);
    int status;
    {
        kestro::platform::Runtime runtime;
        // Progress bars, hints that redraw and the live table need a cursor that moves.
        const bool cursorMoves = kestro::cli::terminalCanMoveCursor(std::getenv("TERM"));
        kestro::cli::Console console{std::cin,
                                     std::cout,
                                     std::cerr,
                                     ::isatty(STDIN_FILENO) == 1,
                                     ::isatty(STDERR_FILENO) == 1 && cursorMoves,
                                     STDIN_FILENO,
                                     ::isatty(STDOUT_FILENO) == 1 && cursorMoves,
                                     STDOUT_FILENO,
                                     true,
                                     cursorMoves};
        status = kestro::cli::runCommandLine(args, runtime, console);
    }
    // The network thread has stopped and every file the command wrote is closed. What is left of an
    // ordinary exit (the destructors of static objects, OpenSSL's clean-up, unloading libraries) frees
    // memory the system takes back anyway, and costs a short command more than a millisecond: so once
    // the output is out, the process ends at once.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' leak and race reports run at an ordinary exit.
    return status;
#else
    std::_Exit(status);
#endif
}
