// The shell's interpreter in one file: redirections, expansions, command substitution and the
// dispatch of built-ins all work on one descriptor table and one set of variables, and are read
// together. The built-ins themselves live beside it (shell_files.cpp, shell_pm.cpp, …).

#include "tvbox/shell.h"

#include "platform/oneshot.h"
#include "platform/tasks.h"
#include "tvbox/shell_command.h"
#include "tvbox/shell_parse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

namespace kestro::tvbox {

namespace fs = std::filesystem;

std::optional<fs::path> resolveDevicePath(const fs::path& root, std::string_view devicePath) {
    if (devicePath.empty() || devicePath.find('\0') != std::string_view::npos) return std::nullopt;
    // The shell's working directory is "/", so relative paths and absolute ones resolve alike.
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= devicePath.size()) {
        size_t slash = std::min(devicePath.find('/', start), devicePath.size());
        std::string_view part = devicePath.substr(start, slash - start);
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    fs::path path = root;
    bool exists = true;  // below a missing entry nothing exists, so nothing can be a link
    for (auto part : parts) {
        path /= fs::path(std::string(part));
        if (!exists) continue;
        std::error_code ec;
        auto type = fs::symlink_status(path, ec).type();
        if (type == fs::file_type::symlink) return std::nullopt;
        exists = type != fs::file_type::not_found && type != fs::file_type::none;
    }
    return path;
}

namespace {

constexpr int kSyntaxErrorStatus = 2;
constexpr int kNotFoundStatus = 127;
// What a command substitution keeps of its output.
constexpr size_t kMaxSubstitutionOutput = 1u << 20;
// Long enough for any test or demo, and far from the limits of the timer's clock.
constexpr double kLongestSleepSeconds = 1e7;

std::string shellErrorText(int error) { return std::generic_category().message(error); }

}  // namespace

// What a command substitution captures; a command that prints without end must not fill the
// box's memory.
asio::awaitable<void> appendCapped(std::shared_ptr<std::string> captured, std::string text) {
    if (captured->size() < kMaxSubstitutionOutput) {
        captured->append(text, 0, std::min(text.size(), kMaxSubstitutionOutput - captured->size()));
    }
    co_return;
}

asio::awaitable<void> sleepSeconds(double seconds) {
    if (!(seconds > 0)) co_return;
    co_await platform::sleepFor(std::min(seconds, kLongestSleepSeconds));
}

std::string joinWords(const std::vector<std::string>& words, size_t from) {
    std::string text;
    for (size_t k = from; k < words.size(); ++k) {
        if (k > from) text += ' ';
        text += words[k];
    }
    return text;
}

namespace {

// An output file opened by a redirection; `2>&1` shares it between two descriptors.
class OutputFile {
public:
    explicit OutputFile(int fd) : fd_(fd) {}
    ~OutputFile() { ::close(fd_); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::string_view text) const {
        while (!text.empty()) {
            ssize_t written = ::write(fd_, text.data(), text.size());
            if (written < 0 && errno == EINTR) continue;
            // A full disk loses the output, as it would on the box; the command's status stays.
            if (written <= 0) return;
            text.remove_prefix(static_cast<size_t>(written));
        }
    }

private:
    int fd_;
};

// Where one file descriptor of a running command goes.
struct Sink {
    enum class Kind { closed, client, clientError, null, file };
    Kind kind = Kind::closed;
    std::shared_ptr<OutputFile> file;
};


// The escapes of `echo -e` that scripts use.
std::string interpretEchoEscapes(std::string_view text, bool& stop) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            result += text[i];
            continue;
        }
        char c = text[++i];
        switch (c) {
        case 'a': result += '\a'; break;
        case 'b': result += '\b'; break;
        case 'e': result += '\x1B'; break;
        case 'f': result += '\f'; break;
        case 'n': result += '\n'; break;
        case 'r': result += '\r'; break;
        case 't': result += '\t'; break;
        case 'v': result += '\v'; break;
        case '\\': result += '\\'; break;
        case 'c': stop = true; return result;
        case '0': {
            int value = 0;
            for (int digits = 0; digits < 3 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7'; ++digits) {
                value = value * 8 + (text[++i] - '0');
            }
            result += static_cast<char>(value);
            break;
        }
        default:
            result += '\\';
            result += c;
        }
    }
    return result;
}

// A `sleep` operand: seconds with an optional unit suffix (s, m, h, d), fractions allowed.
std::optional<double> parseDuration(const std::string& text) {
    if (text.empty()) return std::nullopt;
    double factor = 1;
    std::string number = text;
    switch (number.back()) {
    case 's': factor = 1; number.pop_back(); break;
    case 'm': factor = 60; number.pop_back(); break;
    case 'h': factor = 3600; number.pop_back(); break;
    case 'd': factor = 86400; number.pop_back(); break;
    default: break;
    }
    if (number.empty() || !(std::isdigit(static_cast<unsigned char>(number[0])) || number[0] == '.')) return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc{} || end != number.data() + number.size() || !std::isfinite(value) || value < 0) {
        return std::nullopt;
    }
    return value * factor;
}

// Runs one command line: the descriptor table of the running command, `$?`, the shell's
// variables and the built-in commands. It lives for one Shell::run call; a command substitution
// runs in a session of its own, with a copy of the variables, as in a subshell.
class Session final : public CommandContext {
public:
    Session(ShellEnvironment& env, Shell::Output out, Shell::Output err, std::map<std::string, std::string> variables,
            std::shared_ptr<ShellInput> input = nullptr)
        : env_(env), out_(std::move(out)), err_(std::move(err)), variables_(std::move(variables)),
          input_(std::move(input)) {}

    bool finished() const { return finished_; }
    int lastStatus() const { return lastStatus_; }
    void setLastStatus(int status) { lastStatus_ = status; }

    asio::awaitable<int> runLine(std::string line) {
        auto parsed = parseCommandLine(line);
        if (auto* error = std::get_if<ShellSyntaxError>(&parsed)) {
            co_await err_("sh: " + error->message + "\n");
            co_return kSyntaxErrorStatus;
        }
        for (const auto& step : std::get<std::vector<CommandStep>>(parsed)) {
            if (finished_) break;
            // A command skipped by "&&" or "||" leaves `$?` as it was, as in sh.
            if (step.connector == Connector::andIf && lastStatus_ != 0) continue;
            if (step.connector == Connector::orIf && lastStatus_ == 0) continue;
            if (co_await platform::isCancelled()) throw platform::cancellationError();
            lastStatus_ = co_await runCommand(step.command);
        }
        co_return lastStatus_;
    }

    ShellEnvironment& env() override { return env_; }
    asio::awaitable<void> print(std::string text) override { co_await writeTo(1, std::move(text)); }
    asio::awaitable<void> printError(std::string text) override { co_await writeTo(2, std::move(text)); }
    asio::awaitable<std::optional<std::string>> readInput() override {
        if (!input_) co_return std::nullopt;
        co_return co_await input_->next();
    }

private:
    using Arguments = std::vector<std::string>;
    using Builtin = asio::awaitable<int> (Session::*)(Arguments);

    asio::awaitable<int> runCommand(const SimpleCommand& command) {
        fds_ = {};
        fds_[1].kind = Sink::Kind::client;
        fds_[2].kind = Sink::Kind::clientError;
        substitutionStatus_.reset();
        // Redirections come first here, so that what a command substitution prints on standard
        // error goes where the command's own errors go.
        int status = co_await applyRedirections(command.redirections);
        if (status == 0) {
            Arguments arguments;
            for (const auto& word : command.words) {
                auto fields = co_await expandFields(word);
                for (auto& field : fields) arguments.push_back(std::move(field));
            }
            if (!arguments.empty()) {
                status = co_await runBuiltin(std::move(arguments));
            } else {
                // NAME=value alone sets shell variables (with a command, our built-ins would not
                // look at them); its status is that of its last command substitution.
                for (const auto& assignment : command.assignments) {
                    variables_[assignment.name] = co_await expandText(assignment.value);
                }
                status = substitutionStatus_.value_or(0);
            }
        }
        fds_ = {};  // closes the command's files
        co_return status;
    }

    // ---- expansion ----

    asio::awaitable<std::string> valueOf(const WordPiece& piece) {
        if (piece.kind == WordPiece::Kind::literal) co_return piece.text;
        if (piece.kind == WordPiece::Kind::command) co_return co_await substitute(piece.text);
        if (piece.text == "?") co_return std::to_string(lastStatus_);
        auto found = variables_.find(piece.text);
        co_return found == variables_.end() ? std::string() : found->second;
    }

    // A word as one text, without field splitting: redirection targets and assigned values.
    asio::awaitable<std::string> expandText(const ShellWord& word) {
        std::string text;
        for (const auto& piece : word.pieces) text += co_await valueOf(piece);
        co_return text;
    }

    // A word as the arguments it becomes: the results of unquoted expansions are split at blanks
    // and line breaks, so they may give several arguments or none. No pathname expansion.
    asio::awaitable<std::vector<std::string>> expandFields(const ShellWord& word) {
        std::vector<std::string> fields;
        std::string field;
        bool open = false;  // `field` holds an argument, even if empty
        for (const auto& piece : word.pieces) {
            std::string value = co_await valueOf(piece);
            if (piece.kind == WordPiece::Kind::literal || piece.quoted) {
                field += value;
                open = true;
                continue;
            }
            for (char c : value) {
                if (c == ' ' || c == '\t' || c == '\n') {
                    if (open) fields.push_back(std::exchange(field, {}));
                    open = false;
                } else {
                    field += c;
                    open = true;
                }
            }
        }
        if (open) fields.push_back(std::move(field));
        if (fields.empty() && word.quoted) fields.emplace_back();
        co_return fields;
    }

    // `$(…)`: the line's standard output, without its trailing line breaks.
    asio::awaitable<std::string> substitute(const std::string& line) {
        auto captured = std::make_shared<std::string>();
        Shell::Output capture = [captured](std::string text) { return appendCapped(captured, std::move(text)); };
        Shell::Output errors = [this](std::string text) { return writeTo(2, std::move(text)); };
        // The parser has bounded how deep substitutions nest, so this recursion is bounded too.
        Session inner(env_, std::move(capture), std::move(errors), variables_);
        substitutionStatus_ = co_await inner.runLine(line);
        while (!captured->empty() && captured->back() == '\n') captured->pop_back();
        co_return *captured;
    }

    asio::awaitable<int> applyRedirections(const std::vector<Redirection>& redirections) {
        for (const auto& redirection : redirections) {
            Sink& sink = fds_[static_cast<size_t>(redirection.fd)];
            switch (redirection.kind) {
            case Redirection::Kind::duplicate:
                if (fds_[static_cast<size_t>(redirection.sourceFd)].kind == Sink::Kind::closed) {
                    co_await writeTo(2, "sh: " + std::to_string(redirection.sourceFd) + ": bad file descriptor\n");
                    co_return 1;
                }
                sink = fds_[static_cast<size_t>(redirection.sourceFd)];
                break;
            case Redirection::Kind::close:
                sink = {};
                break;
            case Redirection::Kind::input: {
                std::string source = co_await expandText(redirection.target);
                if (source == "/dev/null") break;
                auto path = resolveDevicePath(env_.dataRoot(), source);
                std::error_code ec;
                if (!path || !fs::is_regular_file(*path, ec)) {
                    co_await writeTo(2, "sh: can't open " + source + ": " + shellErrorText(path ? ENOENT : EACCES) +
                                            "\n");
                    co_return 1;
                }
                break;
            }
            case Redirection::Kind::truncate:
            case Redirection::Kind::append: {
                std::string target = co_await expandText(redirection.target);
                if (target == "/dev/null") {
                    sink = {Sink::Kind::null, nullptr};
                    break;
                }
                std::string failure;
                auto file = openForWriting(target, redirection.kind == Redirection::Kind::append, failure);
                if (!file) {
                    co_await writeTo(2, "sh: can't create " + target + ": " + failure + "\n");
                    co_return 1;
                }
                sink = {Sink::Kind::file, std::move(file)};
                break;
            }
            }
        }
        co_return 0;
    }

    std::shared_ptr<OutputFile> openForWriting(const std::string& devicePath, bool append, std::string& failure) {
        auto path = resolveDevicePath(env_.dataRoot(), devicePath);
        if (!path) {
            failure = shellErrorText(EACCES);
            return nullptr;
        }
        std::error_code ec;
        if (fs::is_directory(*path, ec)) {
            failure = shellErrorText(EISDIR);
            return nullptr;
        }
        // The box's data folder starts empty; folders such as /data/local/tmp appear on first use.
        fs::create_directories(path->parent_path(), ec);
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
        int fd = ::open(path->c_str(), flags, 0666);
        if (fd < 0) {
            failure = shellErrorText(errno);
            return nullptr;
        }
        return std::make_shared<OutputFile>(fd);
    }

    asio::awaitable<void> writeTo(int fd, std::string text) {
        const Sink& sink = fds_[static_cast<size_t>(fd)];
        switch (sink.kind) {
        case Sink::Kind::client:
            if (!text.empty()) co_await out_(std::move(text));
            break;
        case Sink::Kind::clientError:
            if (!text.empty()) co_await err_(std::move(text));
            break;
        case Sink::Kind::file:
            sink.file->write(text);
            break;
        case Sink::Kind::closed:
        case Sink::Kind::null:
            break;
        }
    }

    asio::awaitable<int> runBuiltin(Arguments arguments) {
        static const std::pair<std::string_view, Builtin> builtins[] = {
            {"echo", &Session::echo},       {"getprop", &Session::getprop}, {"sleep", &Session::sleep},
            {"reboot", &Session::reboot},   {"exit", &Session::exitShell},  {"true", &Session::succeed},
            {":", &Session::succeed},       {"false", &Session::fail},
        };
        using Tool = asio::awaitable<int> (*)(CommandContext&, CommandArguments);
        static const std::pair<std::string_view, Tool> tools[] = {
            {"cat", &runCat},
            {"rm", &runRm},
            {"ls", &runLs},
            {"input", &runInput},
            {"pm", &runPackageManager},
            {"cmd", &runCommandService},
            {"ime", &runInputMethods},
            {"settings", &runSettings},
        };
        for (const auto& [name, builtin] : builtins) {
            if (arguments[0] == name) co_return co_await (this->*builtin)(std::move(arguments));
        }
        for (const auto& [name, tool] : tools) {
            if (arguments[0] == name) co_return co_await tool(*this, std::move(arguments));
        }
        co_await printError("sh: " + arguments[0] + ": not found\n");
        co_return kNotFoundStatus;
    }

    asio::awaitable<int> succeed(Arguments) { co_return 0; }
    asio::awaitable<int> fail(Arguments) { co_return 1; }

    asio::awaitable<int> exitShell(Arguments arguments) {
        int status = lastStatus_;
        if (arguments.size() > 1) {
            const std::string& text = arguments[1];
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), status);
            if (error != std::errc{} || end != text.data() + text.size()) {
                co_await printError("sh: exit: " + text + ": bad number\n");
                status = kSyntaxErrorStatus;
            }
        }
        finished_ = true;
        co_return status & 0xFF;
    }

    asio::awaitable<int> echo(Arguments arguments) {
        bool newline = true;
        bool escapes = false;
        size_t first = 1;
        // Like toybox, only arguments made entirely of known option letters are options.
        for (; first < arguments.size(); ++first) {
            const std::string& word = arguments[first];
            if (word.size() < 2 || word[0] != '-' || word.find_first_not_of("neE", 1) != std::string::npos) break;
            for (char c : word.substr(1)) {
                if (c == 'n') newline = false;
                else escapes = c == 'e';
            }
        }
        std::string text = joinWords(arguments, first);
        if (escapes) {
            bool stop = false;
            text = interpretEchoEscapes(text, stop);
            if (stop) newline = false;
        }
        if (newline) text += '\n';
        co_await print(std::move(text));
        co_return 0;
    }

    asio::awaitable<int> getprop(Arguments arguments) {
        const auto& properties = env_.properties();
        if (arguments.size() < 2) {
            std::string listing;
            for (const auto& [name, value] : properties) listing += "[" + name + "]: [" + value + "]\n";
            co_await print(std::move(listing));
            co_return 0;
        }
        auto found = properties.find(arguments[1]);
        std::string value = found != properties.end() ? found->second : arguments.size() > 2 ? arguments[2] : "";
        co_await print(value + "\n");
        co_return 0;
    }

    asio::awaitable<int> sleep(Arguments arguments) {
        if (arguments.size() < 2) {
            co_await printError("sleep: Needs 1 argument\n");
            co_return 1;
        }
        double total = 0;
        for (size_t k = 1; k < arguments.size(); ++k) {
            auto seconds = parseDuration(arguments[k]);
            if (!seconds) {
                co_await printError("sleep: invalid number '" + arguments[k] + "'\n");
                co_return 1;
            }
            total += *seconds;
        }
        co_await sleepSeconds(total);
        co_return 0;
    }

    asio::awaitable<int> reboot(Arguments) {
        // A locked-down box refuses, as its reboot call fails with EPERM.
        if (env_.rebootRefused()) {
            env_.recordEvent({{"event", "fault"}, {"name", "reboot-refuse"}});
            co_await printError("reboot: Operation not permitted\n");
            co_return 1;
        }
        env_.recordEvent({{"event", "reboot"}});
        // Nothing after `reboot` runs: the box is going down.
        finished_ = true;
        env_.reboot();
        co_return 0;
    }

    ShellEnvironment& env_;
    Shell::Output out_;  // the client's standard output (or the capture of a substitution)
    Shell::Output err_;  // the client's standard error
    std::map<std::string, std::string> variables_;
    std::shared_ptr<ShellInput> input_;  // standard input; none is an empty one
    std::array<Sink, 10> fds_;
    int lastStatus_ = 0;
    std::optional<int> substitutionStatus_;  // of the running command's last command substitution
    bool finished_ = false;  // `exit` or `reboot` ends the line
};

}  // namespace

void ShellInput::push(std::string bytes) {
    if (closed_ || bytes.empty()) return;
    queued_ += bytes.size();
    pieces_.push_back(std::move(bytes));
    wake();
}

void ShellInput::close() {
    closed_ = true;
    wake();
}

void ShellInput::wake() {
    if (auto waiter = std::static_pointer_cast<platform::OneShot<bool>>(std::exchange(waiter_, nullptr))) {
        waiter->succeed(true);
    }
}

asio::awaitable<std::optional<std::string>> ShellInput::next() {
    while (pieces_.empty() && !closed_) {
        auto waiter = platform::OneShot<bool>::make();
        waiter_ = waiter;
        // A cancelled reader stops waiting; the input keeps what arrives for the next one.
        std::function<void()> onCancel = [this, waiter] {
            if (waiter_ == waiter) waiter_ = nullptr;
            waiter->succeed(false);
        };
        auto arrived = co_await waiter->waitWithHook(std::move(onCancel));
        if (!arrived) throw platform::cancellationError();
    }
    if (pieces_.empty()) co_return std::nullopt;
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    queued_ -= piece.size();
    if (onTaken) onTaken();
    co_return piece;
}

Shell::Shell(ShellEnvironment& env) : env_(env) {}

asio::awaitable<int> Shell::run(std::string_view commandLine, Output out) {
    // The caller's text must stay valid until this coroutine starts; copied then, it need not
    // outlive the command.
    std::string line(commandLine);
    Shell::Output err = out;
    Session session(env_, std::move(out), std::move(err), {});
    co_return co_await session.runLine(std::move(line));
}

asio::awaitable<int> Shell::run(std::string_view commandLine, Output out, Output err, std::shared_ptr<ShellInput> input) {
    std::string line(commandLine);
    Session session(env_, std::move(out), std::move(err), {}, std::move(input));
    co_return co_await session.runLine(std::move(line));
}

namespace {

constexpr char kInterruptByte = '\x03';
constexpr char kEndOfInputByte = '\x04';
constexpr char kKillLineByte = '\x15';
constexpr int kInterruptedStatus = 130;

// The line discipline of the box's terminal: echo, Backspace, Ctrl-U, escape sequences (arrow
// keys) dropped, Ctrl-C and Ctrl-D reported. Bytes after the end of a line stay for the next one.
class LineEditor {
public:
    enum class Outcome { line, interrupted, endOfInput };

    LineEditor(Shell::Output& terminal, ShellInput& input) : terminal_(terminal), input_(input) {}

    asio::awaitable<Outcome> readLine(std::string& line) {
        line.clear();
        for (;;) {
            if (pending_.empty()) {
                auto piece = co_await input_.next();
                if (!piece) co_return Outcome::endOfInput;
                pending_ = std::move(*piece);
            }
            std::string echo;
            size_t used = 0;
            std::optional<Outcome> outcome;
            for (; used < pending_.size() && !outcome; ++used) {
                const char c = pending_[used];
                if (escape_ == Escape::afterEscape) {
                    escape_ = (c == '[' || c == 'O') ? Escape::inSequence : Escape::none;
                    continue;
                }
                if (escape_ == Escape::inSequence) {
                    // A sequence ends with a byte from @ to ~.
                    if (c >= '@' && c <= '~') escape_ = Escape::none;
                    continue;
                }
                if (c == '\x1b') {
                    escape_ = Escape::afterEscape;
                } else if (c == '\r' || c == '\n') {
                    // "\r\n" from a client counts once.
                    if (c == '\n' && lastWasReturn_) {
                        lastWasReturn_ = false;
                        continue;
                    }
                    echo += "\n";
                    outcome = Outcome::line;
                } else if (c == kInterruptByte) {
                    echo += "^C\n";
                    line.clear();
                    outcome = Outcome::interrupted;
                } else if (c == kEndOfInputByte) {
                    if (line.empty()) outcome = Outcome::endOfInput;
                } else if (c == '\x7f' || c == '\b') {
                    if (!line.empty()) {
                        // One character, however many bytes it took.
                        size_t start = line.size() - 1;
                        while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
                        line.resize(start);
                        echo += "\b \b";
                    }
                } else if (c == kKillLineByte) {
                    for (size_t k = 0; k < line.size(); ++k) {
                        if ((static_cast<unsigned char>(line[k]) & 0xC0) != 0x80) echo += "\b \b";
                    }
                    line.clear();
                } else if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') {
                    line += c;
                    echo += c;
                }
                lastWasReturn_ = c == '\r';
            }
            pending_.erase(0, used);
            if (!echo.empty()) co_await terminal_(std::move(echo));
            if (outcome) co_return *outcome;
        }
    }

    // While a command runs: waits for Ctrl-C, keeping what else is typed for the next line.
    asio::awaitable<bool> waitForInterrupt() {
        for (;;) {
            if (auto at = pending_.find(kInterruptByte); at != std::string::npos) {
                pending_.erase(0, at + 1);
                co_return true;
            }
            auto piece = co_await input_.next();
            if (!piece) co_return false;
            pending_ += *piece;
        }
    }

private:
    Shell::Output& terminal_;
    ShellInput& input_;
    std::string pending_;
    enum class Escape { none, afterEscape, inSequence };
    Escape escape_ = Escape::none;
    bool lastWasReturn_ = false;
};

asio::awaitable<int> runInteractiveLine(Session& session, std::string line, bool& done) {
    const int status = co_await session.runLine(std::move(line));
    done = true;
    co_return status;
}

asio::awaitable<int> watchForInterrupt(LineEditor& editor, bool& interrupted) {
    interrupted = co_await editor.waitForInterrupt();
    co_return 0;
}

}  // namespace

asio::awaitable<int> Shell::interact(Output terminal, std::shared_ptr<ShellInput> input) {
    const auto& properties = env_.properties();
    auto device = properties.find("ro.product.device");
    const std::string prompt = (device != properties.end() && !device->second.empty() ? device->second : "box") + ":/ $ ";
    // Commands of an interactive session read no input of their own: what is typed while one runs
    // waits for the next prompt, except Ctrl-C.
    Session session(env_, terminal, terminal, {});
    LineEditor editor(terminal, *input);
    std::string line;
    const auto executor = co_await asio::this_coro::executor;
    while (!session.finished()) {
        co_await terminal(prompt);
        const auto outcome = co_await editor.readLine(line);
        if (outcome == LineEditor::Outcome::endOfInput) break;
        if (outcome == LineEditor::Outcome::interrupted) {
            session.setLastStatus(kInterruptedStatus);
            continue;
        }
        platform::TaskGroup<int> group(executor);
        bool commandDone = false;
        bool interrupted = false;
        group.add(runInteractiveLine(session, line, commandDone));
        group.add(watchForInterrupt(editor, interrupted));
        // Whichever ends first stops the other: the command, or a Ctrl-C. The input's end lets
        // the command run on.
        while (true) {
            auto result = co_await group.next();
            if (!result) break;
            if (result->error && !platform::isCancellation(result->error)) std::rethrow_exception(result->error);
            if (commandDone || interrupted) group.cancelAll();
        }
        if (interrupted) {
            co_await terminal("^C\n");
            session.setLastStatus(kInterruptedStatus);
        }
    }
    co_return session.lastStatus();
}

}  // namespace kestro::tvbox
