/*
 * Runs a command or an interactive shell on a box and returns the exit status for the local
 * process. The command's thread forwards input, window sizes and interrupts, while a coroutine on
 * the network thread writes the output and records how it ended in a shared, mutex-guarded
 * outcome. A pipe joins the two: signal handlers and the finished reader write a byte to it, which
 * wakes the poll on standard input. A session must be started, then run, then asked for its
 * result. Boxes with the shell protocol send typed packets; on others a marker line added to the
 * command's output carries the status.
 */
#include "cli/shell_session.h"

#include "adb/connection.h"
#include "adb/services/device_output.h"
#include "adb/services/shell_protocol.h"
#include "adb/stream.h"
#include "cli/connected_box.h"
#include "cli/errors.h"
#include "platform/tasks.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <random>
#include <istream>

namespace kestro::cli {

namespace {

// 130 follows the shell convention of 128 plus the signal number, SIGINT being 2; 124 is what the
// timeout utility returns.
constexpr int kShellTimedOutStatus = 124;
constexpr int kShellInterruptedStatus = 130;
constexpr size_t kShellInputChunk = 64 * 1024;

// Bytes a signal handler writes to the session's wake-up pipe.
constexpr char kWakeInterrupt = 'I';
constexpr char kWakeResize = 'W';
constexpr char kWakeEnded = 'E';

// The write end of the running session's wake-up pipe, for the signal handlers.
std::atomic<int> shellSignalPipe{-1};

// Runs inside signal handlers, so it may use only async-signal-safe calls such as write: no locks,
// allocation or streams. The descriptor is negative while no session is running.
void wakeShellSession(int fd, char reason) {
    if (fd < 0) return;
    // A full pipe already holds a wake-up; nothing is lost.
    [[maybe_unused]] ssize_t ignored = ::write(fd, &reason, 1);
}

extern "C" void onShellInterruptSignal(int) {
    // The write may change errno, and the interrupted code may be just about to read its own
    // value.
    const int saved = errno;
    wakeShellSession(shellSignalPipe.load(), kWakeInterrupt);
    errno = saved;
}

extern "C" void onShellResizeSignal(int) {
    const int saved = errno;
    wakeShellSession(shellSignalPipe.load(), kWakeResize);
    errno = saved;
}

// A pipe the command's thread sleeps on together with standard input.
class WakePipe {
public:
    WakePipe() {
        // Non-blocking, so that a signal handler can never stall on a full pipe; close-on-exec, so
        // that a child program does not inherit the ends.
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    }
    ~WakePipe() {
        for (int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
    }
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;
    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }

private:
    int fds_[2] = {-1, -1};
};

// Routes SIGINT (when the session takes over Ctrl-C) and SIGWINCH to the wake-up pipe while the
// session lasts, and puts back what was there before.
class ShellSignals {
public:
    ShellSignals(int pipeWriteEnd, bool interrupts, bool resizes) {
        // Published before the handlers are installed, so the first signal already finds the pipe.
        // The destructor goes the other way round: handlers back first, then the descriptor
        // withdrawn.
        shellSignalPipe.store(pipeWriteEnd);
        if (interrupts) install(SIGINT, onShellInterruptSignal, savedInterrupt_);
        if (resizes) install(SIGWINCH, onShellResizeSignal, savedResize_);
    }
    ~ShellSignals() {
        if (savedInterrupt_) ::sigaction(SIGINT, &*savedInterrupt_, nullptr);
        if (savedResize_) ::sigaction(SIGWINCH, &*savedResize_, nullptr);
        shellSignalPipe.store(-1);
    }
    ShellSignals(const ShellSignals&) = delete;
    ShellSignals& operator=(const ShellSignals&) = delete;

private:
    static void install(int number, void (*handler)(int), std::optional<struct sigaction>& saved) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        // Lets interrupted reads and writes elsewhere resume by themselves. poll is not restarted
        // even so, which is why run() handles EINTR.
        action.sa_flags = SA_RESTART;
        struct sigaction previous {};
        // Filled only when the handler was really installed, so the destructor restores nothing
        // that was not replaced.
        if (::sigaction(number, &action, &previous) == 0) saved = previous;
    }
    std::optional<struct sigaction> savedInterrupt_;
    std::optional<struct sigaction> savedResize_;
};

// The terminal of an interactive session: every byte goes to the box as typed (Ctrl-C included),
// and what the box's terminal sends is shown as it is, its line breaks already made.
class ShellTerminalMode {
public:
    explicit ShellTerminalMode(int fd) : fd_(fd) {
        termios current{};
        // With a descriptor of -1, or one that is no terminal, saved_ stays empty and the
        // destructor leaves everything alone.
        if (fd_ < 0 || !::isatty(fd_) || ::tcgetattr(fd_, &current) != 0) return;
        saved_ = current;
        termios raw = current;
        ::cfmakeraw(&raw);
        ::tcsetattr(fd_, TCSAFLUSH, &raw);
    }
    ~ShellTerminalMode() {
        // TCSAFLUSH also drops typed but unread keys, so leftovers of the session do not reach the
        // local shell as commands.
        if (saved_) ::tcsetattr(fd_, TCSAFLUSH, &*saved_);
    }
    ShellTerminalMode(const ShellTerminalMode&) = delete;
    ShellTerminalMode& operator=(const ShellTerminalMode&) = delete;

private:
    int fd_;
    std::optional<termios> saved_;
};

// What the output's reader (on the network thread) tells the command's thread.
struct ShellOutcome {
    // Guards the fields below. Once done is true the reader has finished and the other two no
    // longer change; an empty exitStatus means that none was reported.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::optional<int> exitStatus;
    std::exception_ptr failure;
};

// Flushes every piece, because a prompt or a progress display often ends without a line break and
// would otherwise stay in the buffer.
void writeShellBytes(std::ostream& stream, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    stream.flush();
}

void writeShellText(std::ostream& stream, const std::string& text) {
    writeShellBytes(stream, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Reads the stream to its end: with the protocol, packets to standard output and error and the
// exit status; without it, the output, less the status line when `filter` is given.
asio::awaitable<void> readShellOutput(std::shared_ptr<adb::ADBStream> stream, bool protocol,
                                      std::shared_ptr<adb::StatusLineFilter> filter, Console& console,
                                      std::shared_ptr<ShellOutcome> outcome) {
    // The coroutine owns its shared pointers but holds the console by reference, so the console
    // must outlive the reader.
    adb::ShellPacketReader reader;
    for (;;) {
        auto chunk = co_await stream->readChunk();
        if (!chunk) break;
        if (!protocol) {
            // The filter returns only what may be shown now. Text it still holds when the stream
            // ends comes out through finish() below.
            if (filter) writeShellText(console.out, filter->feed(std::string_view(reinterpret_cast<const char*>(chunk->data()), chunk->size())));
            else writeShellBytes(console.out, *chunk);
            continue;
        }
        reader.feed(*chunk);
        // Chunks and packets need not line up: one chunk may complete several packets or none, and
        // the reader keeps the remainder for the next feed.
        while (auto packet = reader.next()) {
            switch (packet->kind) {
            case adb::ShellPacketKind::standardOutput: writeShellBytes(console.out, packet->data); break;
            case adb::ShellPacketKind::standardError: writeShellBytes(console.err, packet->data); break;
            case adb::ShellPacketKind::exitStatus: {
                std::lock_guard lock(outcome->mutex);
                // The status is the packet's first byte, so it lies between 0 and 255; a packet
                // without data counts as 0.
                outcome->exitStatus = packet->data.empty() ? 0 : packet->data[0];
                break;
            }
            default: break;
            }
        }
    }
    // Reached only when the stream ends normally; an exception from readChunk skips it and arrives
    // as the outcome's failure. A filter exists only without the protocol, so the status has a
    // single source.
    if (filter) {
        writeShellText(console.out, filter->finish());
        std::lock_guard lock(outcome->mutex);
        outcome->exitStatus = filter->status();
    }
}

asio::awaitable<void> sendShellBytes(std::shared_ptr<adb::ADBStream> stream, std::shared_ptr<adb::Bytes> bytes) {
    // The buffer is passed twice: once as the data and once as a shared owner that keeps it alive
    // for the write.
    co_await stream->write(*bytes, bytes);
}

asio::awaitable<void> closeShellStream(std::shared_ptr<adb::ADBStream> stream) { co_await stream->close(); }

// A random part makes it unlikely that the command's own output looks like the status line. The
// value 0x1a2b gives KESTRO_STATUS_00001a2b=.
std::string randomStatusMarker() {
    std::random_device source;
    char token[16];
    std::snprintf(token, sizeof token, "%08x", static_cast<unsigned>(source()));
    return std::string("KESTRO_STATUS_") + token + "=";
}

// The session once the stream is open: the command's thread forwards standard input, window sizes
// and interrupts, while the network thread shows the output.
class ShellSession {
public:
    ShellSession(const CommandContext& context, std::shared_ptr<adb::ADBConnection> connection,
                 std::shared_ptr<adb::ADBStream> stream, bool protocol, bool interactive)
        : context_(context), connection_(std::move(connection)), stream_(std::move(stream)), protocol_(protocol),
          interactive_(interactive), outcome_(std::make_shared<ShellOutcome>()) {}

    void start(std::shared_ptr<adb::StatusLineFilter> filter) {
        // The reader's last act is a wake-up; the pipe stays open until it is written.
        auto wake = wake_;
        auto outcome = outcome_;
        // The completion callback captures the outcome and the pipe, not the session, so it
        // touches no member of ShellSession.
        reader_ = platform::spawn(context_.runtime.executor(),
                                  readShellOutput(stream_, protocol_, std::move(filter), context_.console, outcome),
                                  [outcome, wake](std::exception_ptr error) {
                                      {
                                          std::lock_guard lock(outcome->mutex);
                                          outcome->failure = error;
                                          // Set before both wake-ups, so whoever wakes finds it
                                          // true. The condition variable serves stop() and the
                                          // stream input case; the pipe serves the poll loop.
                                          outcome->done = true;
                                      }
                                      outcome->ended.notify_all();
                                      wakeShellSession(wake->writeEnd(), kWakeEnded);
                                  });
    }

    // Runs until the stream ends, the deadline passes or Ctrl-C stops it.
    void run(std::optional<double> timeout) {
        Console& console = context_.console;
        using Clock = std::chrono::steady_clock;
        std::optional<Clock::time_point> deadline;
        // Counted on the steady clock, so changing the system time neither shortens nor extends
        // the limit.
        if (timeout) deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout));
        if (interactive_ && protocol_) sendWindowSize();
        if (console.inFd < 0) {
            // The console's input is a stream of the caller (tests): it is forwarded whole first.
            std::string piece(kShellInputChunk, '\0');
            // Tests gcount rather than the stream's state, because the last short read fails yet
            // still delivers bytes. An input of 100000 bytes goes out as 65536 and 34464, and the
            // next read gives 0 and ends the loop.
            while (inputOpen_ && console.in.read(piece.data(), static_cast<std::streamsize>(piece.size())).gcount() > 0) {
                sendInput(std::string_view(piece.data(), static_cast<size_t>(console.in.gcount())));
            }
            endInput();
            std::unique_lock lock(outcome_->mutex);
            if (deadline) {
                if (!outcome_->ended.wait_until(lock, *deadline, [this] { return outcome_->done; })) {
                    // stop() locks the same mutex, so holding it here would deadlock.
                    lock.unlock();
                    stop(timedOut_);
                }
            } else {
                outcome_->ended.wait(lock, [this] { return outcome_->done; });
            }
            return;
        }
        // Ctrl-C is caught only for a single command; in an interactive session the raw terminal
        // passes it on as a byte. Resizes matter only when interactive, and only the protocol has
        // a packet for them.
        ShellSignals signals(wake_->writeEnd(), console.handlesInterrupts && !interactive_,
                             console.handlesInterrupts && interactive_ && protocol_);
        std::string piece(kShellInputChunk, '\0');
        for (;;) {
            // Checked at the top of every turn, which is why the kWakeEnded byte needs no branch
            // of its own below.
            if (finished()) return;
            int waitMs = -1;
            if (deadline) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                if (left <= 0) return stop(timedOut_);
                // The remainder was cut to whole milliseconds, so one is added to avoid waking
                // just short of the deadline: 250.7 ms left becomes 250, then a wait of 251. The
                // cap keeps a long timeout within int; when it runs out, the loop simply computes
                // the wait again.
                waitMs = static_cast<int>(std::min<long long>(left + 1, 1'000'000));
            }
            pollfd fds[2] = {{wake_->readEnd(), POLLIN, 0}, {console.inFd, POLLIN, 0}};
            // After the end of input only the pipe is polled. A descriptor at its end is always
            // ready and would make the loop spin.
            const int ready = ::poll(fds, inputOpen_ ? 2 : 1, waitMs);
            // A signal's byte, if its handler wrote one, is waiting in the pipe and is read on the
            // next turn.
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return stop(interrupted_);
            if (fds[0].revents & POLLIN) {
                char reasons[64];
                const ssize_t count = ::read(wake_->readEnd(), reasons, sizeof reasons);
                // One read may collect several wake-ups. An interrupt ends the session at once,
                // whatever follows it in the buffer.
                for (ssize_t k = 0; k < count; ++k) {
                    if (reasons[k] == kWakeInterrupt) return stop(interrupted_);
                    if (reasons[k] == kWakeResize) sendWindowSize();
                }
            }
            // A pipe whose writer has gone may report POLLHUP without POLLIN, and the read that
            // follows then returns 0, the end of input.
            if (inputOpen_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t count = ::read(console.inFd, piece.data(), piece.size());
                if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                // The end of input does not end the session: the loop goes on until the command
                // finishes, so its remaining output is still shown.
                if (count <= 0) endInput();
                else sendInput(std::string_view(piece.data(), static_cast<size_t>(count)));
            }
        }
    }

    // The exit status, after run().
    int result(const std::string& command, std::optional<double> timeout) {
        Console& console = context_.console;
        // These two come first because closing the stream from this side can itself leave a
        // failure or no status. The timeout has a value here, since timedOut_ is set only when
        // there was a deadline.
        if (timedOut_) {
            console.err << "命令运行超过 " << *timeout << " 秒，已停止（--timeout）\n";
            return kShellTimedOutStatus;
        }
        if (interrupted_) return kShellInterruptedStatus;
        std::lock_guard lock(outcome_->mutex);
        // Carries the reader's exception from the network thread to the caller's, ahead of any
        // status received before it.
        if (outcome_->failure) std::rethrow_exception(outcome_->failure);
        if (outcome_->exitStatus) return *outcome_->exitStatus;
        // An interactive session without the protocol tells no status.
        if (interactive_ && !protocol_) return 0;
        // Separates a lost connection, where the command's fate is unknown, from a box that stayed
        // connected but sent no status.
        if (!connection_->isConnected()) throw CommandError("与设备的连接断开了，不知道命令 " + command + " 的结果");
        throw CommandError("设备没有报告命令的退出状态");
    }

private:
    bool finished() {
        std::lock_guard lock(outcome_->mutex);
        return outcome_->done;
    }

    // Ends the session from this side, and waits for the reader to see the end.
    void stop(bool& reason) {
        // The reference is to timedOut_ or interrupted_, and result() later picks the exit status
        // by it.
        reason = true;
        try {
            // A failure to close is ignored, as the stream may already have ended. The wait below
            // lets the reader finish writing to the console before result() reports anything.
            context_.runtime.runSync(closeShellStream(stream_));
        } catch (...) {
        }
        std::unique_lock lock(outcome_->mutex);
        outcome_->ended.wait(lock, [this] { return outcome_->done; });
    }

    void send(adb::Bytes bytes) {
        if (finished()) return;
        try {
            // Waits for the write to complete, so no more input is read while the box is slow to
            // take it, and a large input does not pile up in memory.
            context_.runtime.runSync(sendShellBytes(stream_, std::make_shared<adb::Bytes>(std::move(bytes))));
        } catch (...) {
            // The stream has ended; the reader reports why.
            inputOpen_ = false;
        }
    }

    void sendInput(std::string_view bytes) {
        if (protocol_) send(adb::shellPacket(adb::ShellPacketKind::standardInput, bytes));
        else send(adb::Bytes(bytes.begin(), bytes.end()));
    }

    void endInput() {
        if (!inputOpen_) return;
        // Cleared first, so a second call does nothing and the close packet goes out at most once.
        // Without the protocol nothing is sent; the session just stops reading input.
        inputOpen_ = false;
        if (protocol_) send(adb::shellPacket(adb::ShellPacketKind::closeInput, std::string_view()));
    }

    void sendWindowSize() {
        winsize size{};
        // The terminal that shows the output is the one whose size counts; the input's terminal
        // stands in when output is redirected.
        const int fd = context_.console.outIsTerminal ? context_.console.outFd : context_.console.inFd;
        // When no usable size can be read, nothing is sent.
        if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0) return;
        send(adb::windowSizePacket(size.ws_row, size.ws_col, size.ws_xpixel, size.ws_ypixel));
    }

    // Held by reference, so the context must outlive the session.
    const CommandContext& context_;
    std::shared_ptr<adb::ADBConnection> connection_;
    std::shared_ptr<adb::ADBStream> stream_;
    const bool protocol_;
    const bool interactive_;
    std::shared_ptr<ShellOutcome> outcome_;
    // Shared with the reader's callback, so the descriptors are closed only once both have let go
    // of them.
    std::shared_ptr<WakePipe> wake_ = std::make_shared<WakePipe>();
    platform::Task reader_;
    // This flag and the two below are touched only by the command's thread, so they need no lock.
    bool inputOpen_ = true;
    bool timedOut_ = false;
    bool interrupted_ = false;
};

asio::awaitable<std::shared_ptr<adb::ADBStream>> openShellStream(std::shared_ptr<adb::ADBConnection> connection,
                                                                 std::string service) {
    co_return co_await connection->open(std::move(service));
}

}  // namespace

int runShellSession(const CommandContext& context, const std::string& host, const std::string& command,
                    std::optional<double> timeout) {
    Console& console = context.console;
    const bool interactive = command.empty();
    // Checked before connecting, so a missing command is reported without contacting the box.
    if (interactive && !console.inIsTerminal) {
        throw UsageError("缺少要在设备上执行的命令（不在终端上时，kestro shell 要写命令）");
    }
    ConnectedBox box(context.runtime, console, host, interactive);
    const bool protocol = box->hasFeature(adb::kShellV2Feature);
    std::string service;
    std::shared_ptr<adb::StatusLineFilter> filter;
    // Picks one of three ways: typed packets with a status, a plain interactive shell that tells
    // none, or a plain command whose status arrives as a marker line.
    if (protocol) {
        const char* term = std::getenv("TERM");
        service = adb::shellV2Service(command, interactive, term ? term : "");
    } else if (interactive) {
        service = "shell:";
    } else {
        // The command is extended to print its status behind the marker; the filter, knowing the
        // same marker, takes that line out of the output and reads the status from it.
        const std::string marker = randomStatusMarker();
        filter = std::make_shared<adb::StatusLineFilter>(marker);
        service = "shell:" + adb::withStatusMarker(command, marker);
    }
    auto stream = context.runtime.runSync(openShellStream(box.shared(), std::move(service)));
    ShellSession session(context, box.shared(), stream, protocol, interactive);
    session.start(std::move(filter));
    {
        // -1 leaves the terminal untouched for a single command. The block ends before result() so
        // that its messages print in the restored mode; in raw mode a line feed would not return
        // to the first column.
        ShellTerminalMode terminal(interactive ? console.inFd : -1);
        session.run(timeout);
    }
    return session.result(command, timeout);
}

}  // namespace kestro::cli
