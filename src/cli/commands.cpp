/*
 * Turns one command line into one action on an Android box or on the saved device list, and gives
 * back an exit status. runCommandLine cuts off the words meant for the device's shell, lets CLI11
 * parse the rest, then builds a Session and calls the method of the verb that was parsed. Session
 * methods check local input before they connect, block on coroutines through runtime_.runSync, and
 * report failure by throwing. A Connected object owns the open connection and closes it on every
 * way out. Results go to console.out, while prompts, progress and errors go to console.err, so
 * output can be piped.
 */
#include "cli/cli.h"

#include "adb/connection.h"
#include "adb/error.h"
#include "adb/services/install.h"
#include "adb/services/push.h"
#include "adb/services/remote_keys.h"
#include "adb/services/shell.h"
#include "adb/services/text_input.h"
#include "cli/terminal.h"
#include "discovery/device_scanner.h"
#include "discovery/local_address.h"
#include "keys/key_manager.h"
#include "platform/durations.h"
#include "platform/settings.h"
#include "platform/utf8.h"
#include "store/device_store.h"

#include <CLI/CLI.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <istream>
#include <ostream>
#include <sstream>

#ifndef KESTRO_VERSION
// Used when the build defines no version, so that --version still has something to print.
#define KESTRO_VERSION "0"
#endif

namespace kestro::cli {

namespace {
using adb::ADBConnection;

// A mistake in the command line itself (not a failure of the device or the network).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure whose text is complete as it stands.
class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A text of blanks only gives an empty string, which callers treat as "not given".
std::string trimmed(std::string_view text) {
    const char* blanks = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // For " a b\n" the first non-blank is at 1 and the last at 3, so 3 - 1 + 1 = 3 characters are
    // kept. The npos check above must come first, since substr throws on a start beyond the end.
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

// Puts single spaces between the words and adds no quoting, so the boundaries between arguments
// are lost: {"a b", "c"} and {"a", "b", "c"} both give "a b c".
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

// Indents by two spaces and keeps keys in insertion order. The replace handler writes U+FFFD for
// bytes that are not valid UTF-8, where the default handler would throw and lose the whole list.
std::string dumpJSON(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string keyNameList() {
    std::string names;
    for (const auto& key : adb::kRemoteKeys) {
        if (!names.empty()) names += " ";
        names += key.name;
    }
    return names;
}

// The text of the failure an operation ended with, as the user should read it.
std::string describe(const std::exception_ptr& failure) {
    // Rethrowing is the way to get the type back out of an exception_ptr. The pointer must not be
    // null. Handlers are tried in order, so the types with their own errorDescription stand ahead
    // of std::exception.
    try {
        std::rethrow_exception(failure);
    } catch (const adb::ADBError& e) {
        return e.errorDescription();
    } catch (const keys::ADBKeyError& e) {
        return e.errorDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知错误";
    }
}

// A local file must be readable before a connection is made for it: otherwise the user waits
// for the handshake (perhaps for a prompt on the TV) only to learn about a typo.
uint64_t readableFileSize(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    int error = 0;
    // fstat is skipped when open failed, so errno belongs to whichever call failed. It is saved
    // here because the close below may overwrite it.
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        error = errno;
    } else if (S_ISDIR(info.st_mode)) {
        // Opening a folder for reading succeeds, so it has to be refused by its type.
        error = EISDIR;
    } else if (!S_ISREG(info.st_mode)) {
        error = EINVAL;
    }
    if (fd >= 0) ::close(fd);
    if (error != 0) {
        // The message names the file without its folders, followed by the system's reason.
        throw CommandError("读取文件失败：" + std::filesystem::path(path).filename().string() + "（" +
                           std::strerror(error) + "）");
    }
    return static_cast<uint64_t>(info.st_size);
}

// Local time to the minute, for the table that people read; the JSON output uses isoTimeText.
std::string localTimeText(std::chrono::system_clock::time_point time) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    ::localtime_r(&seconds, &parts);
    std::ostringstream text;
    text << std::put_time(&parts, "%Y-%m-%d %H:%M");
    return text.str();
}

std::string isoTimeText(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor rounds towards the past, also for times before 1970, where a plain cast would round
    // towards zero and give the wrong second.
    auto milliseconds = floor<std::chrono::milliseconds>(time);
    std::time_t seconds = system_clock::to_time_t(floor<std::chrono::seconds>(milliseconds));
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    std::ostringstream text;
    // The double modulo keeps the fraction between 0 and 999 for negative times. One millisecond
    // before 1970 counts as -1: -1 % 1000 is -1, plus 1000 is 999, and the text ends in
    // 23:59:59.999Z.
    text << std::put_time(&parts, "%Y-%m-%dT%H:%M:%S") << '.' << std::setw(3) << std::setfill('0')
         << (milliseconds.time_since_epoch().count() % 1000 + 1000) % 1000 << 'Z';
    return text.str();
}

// Bytes of the UTF-8 sequence that starts with `lead`.
size_t sequenceLength(char lead) {
    // char may be signed, so without the cast bytes from 0x80 up could be negative and pass for
    // ASCII. The argument must be a lead byte: a continuation byte such as 0x85 would be answered
    // with 2.
    auto byte = static_cast<uint8_t>(lead);
    return byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
}

// Text display width, counting CJK and other wide characters as two columns, for aligning tables.
size_t displayWidth(std::string_view text) {
    // The width is judged by encoded length alone: sequences of three or four bytes count as two
    // columns, shorter ones as one. "盒子A" therefore gives 2 + 2 + 1 = 5.
    size_t width = 0;
    for (size_t i = 0; i < text.size();) {
        size_t length = sequenceLength(text[i]);
        width += length >= 3 ? 2 : 1;
        i += length;
    }
    return width;
}

// A text that a box chose (its model, or a saved name taken from it) as one line of the terminal
// shows it. Control characters, which could move the cursor or rewrite the terminal's title, and
// the marks that reorder text on screen appear as U+FFFD; a text longer than a sane name is cut to
// its first 64 characters and an ellipsis.
std::string shownText(std::string_view text) {
    constexpr size_t kMaxCharacters = 64;
    // The loop below reads the continuation bytes without a bounds check, so it depends on this
    // decoding to leave only complete sequences.
    const std::string valid = platform::decodeUTF8Lossy(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    std::string shown;
    size_t characters = 0;
    for (size_t i = 0; i < valid.size();) {
        // Tested before a character is taken, so a text of exactly 64 characters is shown whole
        // and only a 65th brings the ellipsis.
        if (characters == kMaxCharacters) return shown + "…";
        size_t length = sequenceLength(valid[i]);
        auto lead = static_cast<uint8_t>(valid[i]);
        // The shift leaves just the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F
        // for three, 0x07 for four. For "中" (E4 B8 AD) the lead gives 4, then 0x138, then 0x4E2D.
        char32_t code = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (size_t k = 1; k < length; ++k) code = code << 6 | (static_cast<uint8_t>(valid[i + k]) & 0x3F);
        // Line breaks and tabs fall in this range too, which keeps the result on one line and the
        // table columns aligned.
        bool control = code < 0x20 || (code >= 0x7F && code < 0xA0);
        bool reordering = code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
                          (code >= 0x2066 && code <= 0x2069);
        // A replaced character counts towards the limit of 64 like any other.
        if (control || reordering) shown += "\xEF\xBF\xBD";
        else shown.append(valid, i, length);
        i += length;
        ++characters;
    }
    return shown;
}

// Fills up by columns, not bytes: "盒子" is six bytes but four columns wide, so a width of 6 adds
// two spaces. A text that is already wide enough comes back unchanged, never cut.
std::string padded(std::string_view text, size_t width) {
    std::string result(text);
    size_t shown = displayWidth(text);
    if (shown < width) result.append(width - shown, ' ');
    return result;
}

// ---- work on the network thread --------------------------------------------------------------

asio::awaitable<std::shared_ptr<ADBConnection>> openConnection(std::string host) {
    // The connection is created on the executor this coroutine runs on. `host` is taken by value
    // because an awaitable starts only when it is awaited or spawned, by which time a referenced
    // string could be gone.
    auto executor = co_await asio::this_coro::executor;
    auto connection = ADBConnection::create(executor, std::move(host), adb::clientKeyFrom(keys::ADBKeyManager::shared()));
    // Waiting here means that callers only receive a connection whose connect has completed; a
    // failure leaves as an exception instead.
    co_await connection->connect(platform::durations().handshakeScreen);
    co_return connection;
}

// Holding the shared_ptr by value keeps the connection alive until its close has finished.
asio::awaitable<void> closeConnection(std::shared_ptr<ADBConnection> connection) { co_await connection->close(); }

// Prints a shell command's output as it arrives. The collected text is decoded anew for every
// chunk, so a character split across two chunks shows up as a trailing U+FFFD until its second
// half arrives: trailing replacement characters are held back until the next chunk or the end.
class ShellPrinter {
public:
    explicit ShellPrinter(std::ostream& out) : out_(out) {}

    void show(const std::string& collected, bool final) {
        static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
        size_t end = collected.size();
        if (!final) {
            // The bound stops the search at what is already printed, so `end` cannot fall below
            // printed_ and the subtraction further down cannot wrap.
            while (end >= printed_ + kReplacement.size() &&
                   std::string_view(collected).substr(end - kReplacement.size(), kReplacement.size()) == kReplacement) {
                end -= kReplacement.size();
            }
        }
        if (end > printed_) {
            out_.write(collected.data() + printed_, static_cast<std::streamsize>(end - printed_));
            // Without the flush, output could sit in the stream's buffer while a long command is
            // still running.
            out_.flush();
            printed_ = end;
        }
    }

private:
    std::ostream& out_;
    // Offset in bytes into the collected text up to which output has been written; it only grows.
    size_t printed_ = 0;
};

// ---- one command line ------------------------------------------------------------------------

class Session {
public:
    // `runtime` and `console` are kept by reference and must outlive the session. The serial is
    // trimmed, so a blank -s counts as none.
    Session(platform::Runtime& runtime, Console& console, std::string serial)
        : runtime_(runtime), console_(console), serial_(trimmed(serial)) {}

    // The verbs share one contract: they return 0 when done and throw on failure, which
    // runCommandLine turns into a message and status 1. Finding no devices is not a failure.
    int connect(const std::string& hostArgument);
    int fingerprint();
    int shell(const std::vector<std::string>& words, double timeout);
    int key(const std::vector<std::string>& names);
    int text(const std::vector<std::string>& words);
    int push(const std::string& local, std::string remote);
    int install(const std::string& file);
    int reboot();
    int scan(const std::string& prefix, const std::string& interfaceName, uint16_t port, bool json);
    int devices(bool json);
    int add(const std::string& host, const std::optional<std::string>& name);
    int remove(const std::string& host);
    int clear();
    int remote();

private:
    // Closes the connection when the command is done with it, whichever way it ends.
    class Connected {
    public:
        Connected(platform::Runtime& runtime, std::shared_ptr<ADBConnection> connection)
            : runtime_(runtime), connection_(std::move(connection)) {}
        // Waits until the close has run. Nothing may escape from here: the destructor also runs
        // while a command's own exception is unwinding, and a second one would end the process.
        ~Connected() {
            try {
                runtime_.runSync(closeConnection(connection_));
            } catch (...) {
            }
        }
        // A copy would close the same connection a second time. open() can still return a
        // Connected by value, because its result is constructed directly in the caller's variable.
        Connected(const Connected&) = delete;
        Connected& operator=(const Connected&) = delete;
        ADBConnection* operator->() const { return connection_.get(); }
        // For the coroutines of the adb services, which take the shared pointer itself.
        const std::shared_ptr<ADBConnection>& shared() const { return connection_; }

    private:
        platform::Runtime& runtime_;
        std::shared_ptr<ADBConnection> connection_;
    };

    // The device that -s names, or the one connected last.
    std::string deviceHost() const {
        // -s wins, and the store is not even read then. With neither a serial nor a last host the
        // command ends as a usage error, before a connection is tried.
        if (!serial_.empty()) return serial_;
        store::DeviceStore store(platform::Settings::standard());
        if (auto host = store.lastConnectedHost()) return *host;
        throw UsageError("没有指定设备：请用 “kestro -s 地址 …” 指定，或先运行 “kestro connect 地址”");
    }

    // The connect and remote verbs ask for the hint; the others connect silently. It is also left
    // out when stderr is not a terminal.
    Connected open(const std::string& host, bool showHint) {
        if (showHint && console_.errIsTerminal) {
            console_.err << "正在连接 " << host << " …（第一次连接时，请在电视上点“允许”）" << std::endl;
        }
        // Blocks until the handshake has succeeded or thrown. Connected is built only after
        // success, so a failed attempt does not lead to a close through it.
        return Connected(runtime_, runtime_.runSync(openConnection(host)));
    }

    platform::Runtime& runtime_;
    Console& console_;
    std::string serial_;
};

int Session::connect(const std::string& hostArgument) {
    std::string argument = trimmed(hostArgument);
    // Naming the same device twice is accepted; two different addresses are refused rather than
    // one silently winning.
    if (!argument.empty() && !serial_.empty() && argument != serial_) {
        throw UsageError("connect 的地址 " + argument + " 和 -s 指定的 " + serial_ + " 不一样，请只写一个");
    }
    std::string host = argument.empty() ? deviceHost() : argument;
    auto connection = open(host, true);
    auto model = connection->deviceModel();

    // The store is read only now, after the handshake (which may wait for a person at the TV), so
    // that what another process saved meanwhile is kept.
    store::DeviceStore store(platform::Settings::standard());
    // The name is picked in the order saved name, model, host: a name already stored for this host
    // replaces the model in the loop below, so reconnecting does not rename the device.
    std::string name = model && !model->empty() ? *model : host;
    for (const auto& saved : store.devices()) {
        if (saved.host == host) {
            name = saved.name;
            break;
        }
    }
    store::TVDevice device;
    device.host = host;
    device.name = name;
    store.markConnected(device);

    console_.out << "已连接到 " << shownText(model ? *model : host) << "\n";
    return 0;
}

int Session::fingerprint() {
    auto& manager = keys::ADBKeyManager::shared();
    // Fetched before anything is printed, so a key that cannot be read leaves no half-finished
    // output.
    std::string publicKey = manager.publicKeyText();  // fails with the key's own error text
    console_.out << "钥匙指纹：" << manager.keyFingerprint() << "\n";
    console_.out << "公钥：" << publicKey << "\n";
    return 0;
}

int Session::shell(const std::vector<std::string>& words, double timeout) {
    std::string command = joined(words);
    // Both checks come ahead of open(), so a mistake costs no handshake.
    if (trimmed(command).empty()) throw UsageError("缺少要在设备上执行的命令");
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused as well. The upper limit also keeps out infinity.
    if (!(timeout > 0) || timeout > 1e9) throw UsageError("--timeout 要是正的秒数");
    auto connection = open(deviceHost(), false);

    // Shared between the callback and this method, because both must continue from the same
    // printed position.
    auto printer = std::make_shared<ShellPrinter>(console_.out);
    std::function<bool(const std::string&)> printAsItComes = [printer](const std::string& collected) {
        printer->show(collected, false);
        return false;
    };
    // The steady clock is unaffected when the system time is changed during the command.
    auto started = std::chrono::steady_clock::now();
    std::string output = runtime_.runSync(adb::shell(connection.shared(), command, timeout, std::move(printAsItComes)));
    // Prints what the callback held back, and any output it was not shown.
    printer->show(output, true);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    // Reaching the limit is not an error, so it is only noted on stderr and the status stays 0.
    // With --timeout 5, a command that ends after 2 seconds gives no note, and neither does a
    // connection that was lost.
    if (elapsed.count() >= timeout && connection->isConnected()) {
        std::ostringstream note;
        note << "（命令运行到了 " << timeout << " 秒的时限，之后的输出没有收到；需要更久可以加 --timeout 秒数）";
        console_.err << note.str() << std::endl;
    }
    return 0;
}

int Session::key(const std::vector<std::string>& names) {
    // All names are resolved before the connection is opened, so a typo in the third name means
    // that the first two are not pressed either.
    std::vector<int> codes;
    for (const auto& name : names) {
        auto code = adb::keyCodeNamed(name);
        if (!code) throw UsageError("不认识的按键：" + name + "\n可用的按键：" + keyNameList() + "，或 0 到 1000 的键码");
        codes.push_back(*code);
    }
    auto connection = open(deviceHost(), false);
    // Each key is waited for before the next is sent, which keeps them in the typed order. A
    // failure throws and the remaining keys are not sent.
    for (int code : codes) runtime_.runSync(adb::sendKeyEvent(connection.shared(), code));
    return 0;
}

int Session::text(const std::vector<std::string>& words) {
    std::string text = joined(words);
    // The text is not trimmed for this check: a single space is something that can be typed and
    // goes through.
    if (text.empty()) throw UsageError("没有要发送的文字");
    auto connection = open(deviceHost(), false);
    runtime_.runSync(adb::shell(connection.shared(), adb::inputTextCommand(text), platform::durations().shellAction));
    console_.out << "已发送到电视\n";
    return 0;
}

int Session::push(const std::string& local, std::string remote) {
    // Checked ahead of the connection; the size is kept for the closing message.
    uint64_t size = readableFileSize(local);
    if (remote.empty()) throw UsageError("缺少设备上的目标路径");
    // As with adb, a target folder ending in "/" receives the file under its own name.
    if (remote.back() == '/') remote += std::filesystem::path(local).filename().string();
    auto connection = open(deviceHost(), false);
    // The callback is handed over to the upload, so it shares ownership of the bar instead of
    // pointing at a local variable.
    auto bar = std::make_shared<ProgressBar>(console_.err, console_.errIsTerminal, "正在上传", "");
    adb::Progress progress = [bar](double fraction) { bar->update(fraction); };
    try {
        runtime_.runSync(adb::push(connection.shared(), local, remote, std::move(progress)));
    } catch (...) {
        // The bar is finished on both paths, here before the error travels up and its text is
        // printed.
        bar->finish();
        throw;
    }
    bar->finish();
    console_.out << "已上传到 " << remote << "（" << size << " 字节）\n";
    return 0;
}

int Session::install(const std::string& file) {
    // Called for its checks alone; the size is not needed.
    readableFileSize(file);
    auto connection = open(deviceHost(), false);
    auto bar = std::make_shared<ProgressBar>(console_.err, console_.errIsTerminal, "正在上传", "正在安装…");
    adb::Progress progress = [bar](double fraction) { bar->update(fraction); };
    std::string result;
    // The failure is kept instead of thrown on, because the wait for the clean-up below has to
    // happen after a failed install too.
    std::exception_ptr failure;
    try {
        result = runtime_.runSync(adb::install(connection.shared(), file, std::move(progress)));
    } catch (...) {
        failure = std::current_exception();
    }
    bar->finish();
    // The clean-up command that removes the package and log from the box must reach it before
    // this process (and with it the connection) goes away.
    runtime_.runSync(connection->waitForSpawnedWork(platform::durations().shellAction));
    if (failure) {
        std::string text = describe(failure);
        static const std::string prefix = "安装失败：";
        // rfind with position 0 tests only the start of the text. A description that already
        // begins with the prefix is used as it is, so the words do not appear twice.
        throw CommandError(text.rfind(prefix, 0) == 0 ? text : prefix + text);
    }
    console_.out << "安装成功：" << result << "\n";
    return 0;
}

int Session::reboot() {
    auto connection = open(deviceHost(), false);
    // Restarting is an ordinary shell command, with the shared time limit for shell actions.
    runtime_.runSync(adb::shell(connection.shared(), "reboot", platform::durations().shellAction));
    console_.out << "盒子正在重启\n";
    return 0;
}

int Session::scan(const std::string& prefix, const std::string& interfaceName, uint16_t port, bool json) {
    // The settings are the starting point. --prefix or --interface replaces them, and each clears
    // the other field, so that a saved value cannot compete with what was typed.
    auto options = discovery::DeviceScanner::optionsFromSettings(platform::Settings::standard());
    if (!prefix.empty()) {
        if (!discovery::isValidNetworkPrefix(prefix)) {
            throw UsageError("--prefix 要写成网段的前三段，例如 192.168.1（不是 " + prefix + "）");
        }
        options.prefix = prefix;
        options.interfaceName.reset();
    } else if (!interfaceName.empty()) {
        options.prefix.reset();
        options.interfaceName = interfaceName;
    }
    // The type already rules out values above 65535, so 0 is the only one left to refuse.
    if (port == 0) throw UsageError("--port 要在 1 到 65535 之间");
    options.port = port;
    options.key = adb::clientKeyFrom(keys::ADBKeyManager::shared());

    auto network = discovery::DeviceScanner::networkPrefix(options);
    if (!network) {
        // A prefix from the command line was validated above, so one that fails here came from the
        // settings, as the message says.
        if (options.prefix) throw CommandError("设置里的扫描网段无效：" + *options.prefix + "（应写成 192.168.1 这样）");
        if (options.interfaceName) {
            throw CommandError("网络接口 " + *options.interfaceName + " 没有可用的 IPv4 地址（不存在、没有启用，或只有 IPv6）");
        }
        throw CommandError("找不到可以扫描的网络：没有启用的 IPv4 网络接口。可以用 --interface 接口名 或 --prefix 192.168.1 指定");
    }
    // Made now, on this thread: a first key would otherwise be generated on the network thread
    // in the middle of the handshakes. A key that cannot be made only costs the model names.
    try {
        keys::ADBKeyManager::shared().privateKey();
    } catch (...) {
    }
    // On stderr, so that stdout holds nothing but the device list, or valid JSON with --json.
    console_.err << "正在扫描 " << *network << ".1 到 " << *network << ".254 的端口 " << port << " …" << std::endl;

    auto found = runtime_.runSync(discovery::DeviceScanner::scan(options));
    auto address = [port](const std::string& host) {
        return port == ADBConnection::kDefaultPort ? host : host + ":" + std::to_string(port);
    };
    // Handled ahead of the empty check, so a script gets [] when nothing is found. The model goes
    // in as received; shownText is only for the terminal.
    if (json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& device : found) list.push_back({{"host", address(device.host)}, {"model", device.model}});
        console_.out << dumpJSON(list) << "\n";
        return 0;
    }
    if (found.empty()) {
        console_.err << "没有找到设备\n";
        return 0;
    }
    // A first pass finds the widest address, so that the second can line up the models.
    size_t width = 0;
    for (const auto& device : found) width = std::max(width, displayWidth(address(device.host)));
    for (const auto& device : found) {
        console_.out << padded(address(device.host), width) << "  " << shownText(device.model) << "\n";
    }
    return 0;
}

int Session::devices(bool json) {
    store::DeviceStore store(platform::Settings::standard());
    const auto& last = store.lastConnectedHost();
    if (json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& device : store.devices()) {
            nlohmann::ordered_json entry = {{"host", device.host}, {"name", device.name}};
            // A device that was never connected gets null, so the field is present in every entry.
            entry["lastConnected"] =
                device.lastConnected ? nlohmann::ordered_json(isoTimeText(*device.lastConnected)) : nullptr;
            // Without a last host the && gives false, so this is a plain true or false in every
            // entry.
            entry["default"] = last && *last == device.host;
            list.push_back(std::move(entry));
        }
        console_.out << dumpJSON(list) << "\n";
        return 0;
    }
    if (store.devices().empty()) {
        console_.err << "没有保存的设备（kestro add 地址 可以添加）\n";
        return 0;
    }
    size_t hostWidth = 0;
    size_t nameWidth = 0;
    for (const auto& device : store.devices()) {
        hostWidth = std::max(hostWidth, displayWidth(device.host));
        // Measured on the text as it will be printed, since shownText may shorten it.
        nameWidth = std::max(nameWidth, displayWidth(shownText(device.name)));
    }
    bool marked = false;
    for (const auto& device : store.devices()) {
        // The default device is the first entry with the last connected host, as the app shows it.
        bool isDefault = !marked && last && *last == device.host;
        // Once set, later entries with the same host get no star. It also decides whether the line
        // explaining the star is printed.
        marked = marked || isDefault;
        console_.out << (isDefault ? "* " : "  ") << padded(device.host, hostWidth) << "  " << padded(shownText(device.name), nameWidth)
                     << "  " << (device.lastConnected ? "上次连接 " + localTimeText(*device.lastConnected) : "从未连接")
                     << "\n";
    }
    if (marked) console_.out << "（* 为默认设备：不写 -s 时用它）\n";
    return 0;
}

int Session::add(const std::string& hostArgument, const std::optional<std::string>& nameArgument) {
    std::string host = trimmed(hostArgument);
    if (host.empty()) throw UsageError("地址不能为空");
    // Without --name the address serves as the name. A --name that is given but blank is refused
    // below instead of falling back to it.
    std::string name = nameArgument ? trimmed(*nameArgument) : host;
    if (name.empty()) throw UsageError("--name 不能为空");
    store::DeviceStore store(platform::Settings::standard());
    store::TVDevice device;
    device.host = host;
    device.name = name;
    store.save(device);
    console_.out << "已保存 " << host << "（" << name << "）\n";
    return 0;
}

int Session::remove(const std::string& hostArgument) {
    std::string host = trimmed(hostArgument);
    store::DeviceStore store(platform::Settings::standard());
    bool saved = std::any_of(store.devices().begin(), store.devices().end(),
                             [&](const store::TVDevice& device) { return device.host == host; });
    // An address can be remembered as the last one without being in the list, and is accepted here
    // so that it can be removed too. An empty optional compares unequal to any host.
    bool wasDefault = store.lastConnectedHost() == host;
    if (!saved && !wasDefault) throw CommandError("没有保存这个设备：" + host);
    store::TVDevice device;
    device.host = host;
    store.remove(device);
    console_.out << "已删除 " << host << "\n";
    return 0;
}

int Session::clear() {
    store::DeviceStore store(platform::Settings::standard());
    // Counted first, because the message needs the number from before the list is emptied.
    size_t count = store.devices().size();
    store.clearAll();
    console_.out << "已清空 " << count << " 个保存的设备\n";
    return 0;
}

int Session::remote() {
    auto connection = open(deviceHost(), true);
    const bool terminal = console_.inIsTerminal;
    auto model = connection->deviceModel();
    console_.out << "遥控器：" << shownText(model && !model->empty() ? *model : connection->host()) << "\n"
                 << "方向键 移动  Enter 确定  Backspace 返回  h 主页  m 菜单  p 电源  +/- 音量  0 静音  q 退出\n"
                 << std::flush;
    // Lasts until the method returns or throws. When the input is not a terminal there is no mode
    // to change, and -1 is passed instead of its descriptor.
    RawTerminalMode raw(terminal ? console_.inFd : -1);
    RemoteInputDecoder decoder;
    // On a terminal, \r and the escape sequence go back to the start of the line and clear it, so
    // each message overwrites the one before. Elsewhere every message gets its own line.
    auto status = [&](const std::string& text) {
        if (terminal) console_.out << "\r\x1b[K" << text << std::flush;
        else console_.out << text << "\n";
    };
    for (;;) {
        // Kept as an int so that the byte 0xFF stays distinct from end of input. End of input
        // finishes the command normally, like q.
        int byte = console_.in.get();
        if (byte == std::char_traits<char>::eof()) break;
        // The decoder keeps state between calls, because a key such as an arrow arrives as several
        // bytes; until a command is complete it returns nothing and the loop reads on.
        auto command = decoder.feed(static_cast<uint8_t>(byte));
        if (!command) continue;
        if (command->quit) break;
        auto code = adb::keyCodeNamed(command->keyName);
        if (!code) continue;
        try {
            runtime_.runSync(adb::sendKeyEvent(connection.shared(), *code));
            status(std::string("已发送：") + std::string(remoteKeyLabel(command->keyName)));
        } catch (...) {
            std::string text = describe(std::current_exception());
            // A key that fails while the connection still stands is only reported, and the loop
            // goes on. A lost connection ends the command, since no later key could arrive.
            if (!connection->isConnected()) {
                // The status line has no line break of its own, so one is needed before the error
                // text.
                if (terminal) console_.out << "\n";
                throw CommandError("连接已断开：" + text);
            }
            status("发送失败：" + text);
        }
    }
    if (terminal) console_.out << "\n";
    return 0;
}

// ---- the command line ------------------------------------------------------------------------

// The words of `shell` after its own options belong to the device's shell, whatever they look
// like ("ls -l", "-s", "--help"), so they are cut off before the parser sees the command line. An
// optional "--" ends the options.
//
// The verb is the first word that is neither a global option nor the value of -s.
size_t verbIndex(const std::vector<std::string>& args) {
    size_t i = 0;
    while (i < args.size() && args[i].size() > 1 && args[i][0] == '-') {
        i += (args[i] == "-s" || args[i] == "--serial") ? 2 : 1;
    }
    return i;
}

// Returns the words for the parser and the words for the device. {"shell", "--timeout", "5", "ls",
// "-l"} gives {"shell", "--timeout", "5"} and {"ls", "-l"}. For any other verb the parser gets
// everything and the second list is empty.
std::pair<std::vector<std::string>, std::vector<std::string>> splitShellCommand(const std::vector<std::string>& args) {
    size_t i = verbIndex(args);
    if (i >= args.size() || args[i] != "shell") return {args, {}};
    size_t j = i + 1;
    while (j < args.size()) {
        if (args[j] == "--timeout") {
            j += 2;
        } else if (args[j].rfind("--timeout=", 0) == 0 || args[j] == "-h" || args[j] == "--help") {
            j += 1;
        } else {
            break;
        }
    }
    // A --timeout without its value moves j past the end: for {"shell", "--timeout"} it is 3 and
    // comes back to 2. The parser then sees the bare option and reports the missing value.
    j = std::min(j, args.size());
    std::vector<std::string> own(args.begin(), args.begin() + static_cast<ptrdiff_t>(j));
    // Only one "--" is dropped; a second one belongs to the device's command.
    if (j < args.size() && args[j] == "--") ++j;
    return {std::move(own), std::vector<std::string>(args.begin() + static_cast<ptrdiff_t>(j), args.end())};
}

// CLI11's own messages are English; the common ones are said again in the language of the rest.
std::string usageText(const CLI::Error& error, const CLI::App& app, const std::vector<std::string>& args) {
    std::string message = error.what();
    bool missingOrExtra = dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr ||
                          dynamic_cast<const CLI::RequiredError*>(&error) != nullptr;
    // No verb was recognised, so the cause is a missing or unknown verb, and that is a more useful
    // answer than a list of leftover words. If the word does name a verb, the checks below go on.
    if (missingOrExtra && app.get_subcommands().empty()) {
        size_t verb = verbIndex(args);
        if (verb >= args.size()) return "缺少命令";
        try {
            app.get_subcommand(args[verb]);
        } catch (const CLI::OptionNotFound&) {
            return "不认识的命令：" + args[verb];
        }
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        // The message lists the words in reverse order; name them as typed instead.
        auto colon = message.find(": ");
        // Each word is inserted at the front, which turns the list around: "b a" from the message
        // becomes "a b".
        std::vector<std::string> words;
        std::istringstream list(colon == std::string::npos ? std::string() : message.substr(colon + 2));
        for (std::string word; list >> word;) words.insert(words.begin(), word);
        if (std::all_of(words.begin(), words.end(), [](const std::string& w) { return w.size() > 1 && w[0] == '-'; })) {
            return "不认识的选项：" + joined(words);
        }
        return "多余的参数：" + joined(words) + "（有空格的文字请加引号）";
    }
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        // The left-hand names must match those given to add_option in runCommandLine; one that is
        // not listed ends up in the general message at the bottom.
        static const std::pair<std::string_view, std::string_view> names[] = {
            {"keys", "按键"}, {"text", "要输入的文字"}, {"local", "本地文件"}, {"remote", "设备上的路径"},
            {"file", "APK 文件"}, {"host", "设备地址"},
        };
        for (const auto& [name, label] : names) {
            if (message == std::string(name) + " is required") return "缺少" + std::string(label);
        }
    }
    // The separator with its two spaces is 10 characters long, so at + 10 is where the second
    // option starts. "--interface excludes --prefix" becomes "--interface 和 --prefix 只能用一个".
    if (auto at = message.find(" excludes "); dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr && at != std::string::npos) {
        return message.substr(0, at) + " 和 " + message.substr(at + 10) + " 只能用一个";
    }
    return "参数有误：" + message;
}

}  // namespace

// Declares the verbs, parses, then dispatches. CLI11 writes the values into the local variables
// below through references, so they have to stay in scope until parsing is over. Help and version
// requests return 0; usage errors and failed commands return 1.
int runCommandLine(const std::vector<std::string>& args, platform::Runtime& runtime, Console& console) {
    CLI::App app{"kestro：在电脑上操作局域网里的安卓电视盒子（ADB over TCP）", "kestro"};
    app.set_version_flag("-V,--version", KESTRO_VERSION);
    // Exactly one verb per command line, which the dispatch at the end relies on.
    app.require_subcommand(1);
    std::string serial;
    app.add_option("-s,--serial", serial, "要操作的设备：地址 或 地址:端口（默认是上次连接的设备）")->type_name("HOST");
    app.footer("例子：\n  kestro scan --prefix 192.168.1\n  kestro connect 192.168.1.20\n  kestro key home\n"
               "  kestro -s 192.168.1.21 text \"hello world\"\n  kestro install app.apk");

    auto verb = [&app](const char* name, const char* description) {
        auto* sub = app.add_subcommand(name, description);
        sub->fallthrough();  // -s also works after the verb
        return sub;
    };
    std::string connectHost;
    auto* connectCmd = verb("connect", "连接设备并记为默认设备（第一次要在电视上点“允许”）");
    connectCmd->add_option("host", connectHost, "设备地址（默认用 -s 或上次连接的设备）")->type_name("HOST");

    auto* fingerprintCmd = verb("fingerprint", "显示本机钥匙的指纹和公钥");

    double shellTimeout = platform::durations().shellAction;
    // The command words are not declared as an option, because splitShellCommand takes them away
    // before the parser runs.
    auto* shellCmd = verb("shell", "在设备上执行命令并显示输出（kestro shell [--timeout 秒数] [--] 命令 …）");
    shellCmd->add_option("--timeout", shellTimeout, "最长等待的秒数，到时只显示已收到的输出")->capture_default_str();

    std::vector<std::string> keyNames;
    auto* keyCmd = verb("key", "按遥控器按键（可以连着写几个）");
    keyCmd->add_option("keys", keyNames, "按键名：" + keyNameList() + "，或数字键码")->required()->type_name("KEY");

    std::vector<std::string> textWords;
    auto* textCmd = verb("text", "把文字输入到电视上当前的输入框");
    textCmd->add_option("text", textWords, "要输入的文字（有空格请加引号）")->required()->type_name("TEXT");

    std::string pushLocal;
    std::string pushRemote;
    auto* pushCmd = verb("push", "把本地文件传到设备上");
    pushCmd->add_option("local", pushLocal, "本地文件")->required()->type_name("LOCAL");
    pushCmd->add_option("remote", pushRemote, "设备上的路径（以 / 结尾时用原文件名）")->required()->type_name("REMOTE");

    std::string installFile;
    auto* installCmd = verb("install", "安装 APK");
    installCmd->add_option("file", installFile, "APK 文件")->required()->type_name("FILE");

    auto* rebootCmd = verb("reboot", "重启设备");

    std::string scanPrefix;
    std::string scanInterface;
    uint16_t scanPort = ADBConnection::kDefaultPort;
    bool scanJSON = false;
    auto* scanCmd = verb("scan", "扫描局域网里开着 ADB 的电视盒子");
    auto* prefixOption = scanCmd->add_option("--prefix", scanPrefix, "扫描这个网段，例如 192.168.1")->type_name("A.B.C");
    scanCmd->add_option("--interface", scanInterface, "扫描这个网络接口所在的网段")->type_name("NAME")->excludes(prefixOption);
    scanCmd->add_option("--port", scanPort, "ADB 端口")->capture_default_str();
    scanCmd->add_flag("--json", scanJSON, "以 JSON 输出");

    bool devicesJSON = false;
    auto* devicesCmd = verb("devices", "列出保存的设备");
    devicesCmd->add_flag("--json", devicesJSON, "以 JSON 输出");

    std::string addHost;
    // Optional, so that Session::add can tell a missing --name from an empty one.
    std::optional<std::string> addName;
    auto* addCmd = verb("add", "保存一个设备");
    addCmd->add_option("host", addHost, "设备地址")->required()->type_name("HOST");
    addCmd->add_option("--name", addName, "显示的名字（默认就是地址）");

    std::string removeHost;
    auto* removeCmd = verb("remove", "删除保存的设备");
    removeCmd->add_option("host", removeHost, "设备地址")->required()->type_name("HOST");

    auto* clearCmd = verb("clear", "清空所有保存的设备");
    auto* remoteCmd = verb("remote", "在终端里当遥控器用（方向键、Enter、Backspace、h、m、p、+、-、0，q 退出）");

    if (args.empty()) {
        console.err << app.help();
        return 1;
    }
    auto [ownArgs, shellWords] = splitShellCommand(args);
    // The first entry stands for the program name, which the parser skips. The pointers refer to
    // the strings in ownArgs, which must stay unchanged until parse returns.
    std::vector<const char*> argv{"kestro"};
    for (const auto& arg : ownArgs) argv.push_back(arg.c_str());
    // The help and version requests are themselves kinds of ParseError, so their handlers have to
    // come before the general one, which would report them as mistakes.
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        console.out << app.help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        console.out << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::CallForVersion&) {
        console.out << "kestro " << KESTRO_VERSION << "\n";
        return 0;
    } catch (const CLI::ParseError& error) {
        // A verb's own --help arrives here too, as CallForHelp thrown from within the verb.
        console.err << usageText(error, app, args) << "\n运行 “kestro --help” 查看用法\n";
        return 1;
    }

    // Built only after a successful parse, when `serial` has its final value.
    Session session(runtime, console, serial);
    try {
        if (connectCmd->parsed()) return session.connect(connectHost);
        if (fingerprintCmd->parsed()) return session.fingerprint();
        // These words come from splitShellCommand, not from the parser; an empty list is refused
        // by Session::shell.
        if (shellCmd->parsed()) return session.shell(shellWords, shellTimeout);
        if (keyCmd->parsed()) return session.key(keyNames);
        if (textCmd->parsed()) return session.text(textWords);
        if (pushCmd->parsed()) return session.push(pushLocal, pushRemote);
        if (installCmd->parsed()) return session.install(installFile);
        if (rebootCmd->parsed()) return session.reboot();
        if (scanCmd->parsed()) return session.scan(scanPrefix, scanInterface, scanPort, scanJSON);
        if (devicesCmd->parsed()) return session.devices(devicesJSON);
        if (addCmd->parsed()) return session.add(addHost, addName);
        if (removeCmd->parsed()) return session.remove(removeHost);
        if (clearCmd->parsed()) return session.clear();
        if (remoteCmd->parsed()) return session.remote();
    } catch (const UsageError& error) {
        console.err << error.what() << "\n";
        return 1;
    } catch (...) {
        // Failures of the device, the network, the key or a local file end here, and describe()
        // picks the text that fits the type.
        console.err << describe(std::current_exception()) << "\n";
        return 1;
    }
    // Reached only if no verb was parsed, which require_subcommand(1) already turns into a parse
    // error.
    return 1;
}

}  // namespace kestro::cli
