// The streams of a connection: opening them, their flow of WRTE and OKAY, and the services behind
// them (the shell, and sync for files).

#include "tvbox/connection.h"

#include "tvbox/box.h"
#include "tvbox/connection_stream.h"
#include "tvbox/receive_buffers.h"
#include "tvbox/shell.h"
#include "tvbox/shell_command.h"

#include "platform/tasks.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>

namespace kestro::tvbox {

namespace {

constexpr size_t kMaxStreams = 512;

// Shell protocol v2: each packet is a kind byte, a 32-bit little-endian length and the data.
enum ShellPacketKind : uint8_t {
    kShellStdin = 0,
    kShellStdout = 1,
    kShellStderr = 2,
    kShellExit = 3,
    kShellCloseStdin = 4,
    kShellWindowSize = 5,
};
constexpr size_t kShellPacketHeader = 5;
// What one packet of ours carries at most, well inside any client's buffer.
constexpr size_t kShellPacketData = 16 * 1024;
// A client's packet larger than this is not one any client sends; its stream is closed.
constexpr size_t kLargestShellPacket = 1u << 20;
// Standard input the shell has not taken yet before the box holds back its OKAYs.
constexpr size_t kMaxQueuedShellInput = 256 * 1024;

std::string shellPacket(uint8_t kind, std::string_view data) {
    std::string packet(kShellPacketHeader, '\0');
    packet[0] = static_cast<char>(kind);
    const auto length = static_cast<uint32_t>(data.size());
    for (int k = 0; k < 4; ++k) packet[1 + k] = static_cast<char>((length >> (8 * k)) & 0xFF);
    packet += data;
    return packet;
}

// "shell:COMMAND" or "shell,ARG,ARG:COMMAND": the arguments (v2, raw, pty, TERM=…) and the command.
struct ShellService {
    std::vector<std::string> arguments;
    std::string command;
    bool has(std::string_view argument) const {
        return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
    }
};

ShellService parseShellService(const std::string& service) {
    ShellService parsed;
    const size_t colon = service.find(':');
    parsed.command = colon == std::string::npos ? std::string() : service.substr(colon + 1);
    const std::string arguments = service.substr(5, colon == std::string::npos ? std::string::npos : colon - 5);
    for (size_t start = 0; start < arguments.size();) {
        size_t comma = std::min(arguments.find(',', start), arguments.size());
        if (comma > start) parsed.arguments.push_back(arguments.substr(start, comma - start));
        start = comma + 1;
    }
    return parsed;
}

}  // namespace

// What a running shell command may ask of the box. One per shell stream, so that
// dropConnection() knows which connection it means; settings are those of the moment the
// command started.
class BoxShellEnvironment final : public ShellEnvironment {
public:
    explicit BoxShellEnvironment(const std::shared_ptr<Connection>& connection, std::shared_ptr<Box> box)
        : box_(std::move(box)), connection_(connection), connectionId_(connection->id()), config_(box_->config()) {}

    const std::filesystem::path& dataRoot() const override { return box_->dataDir(); }
    const std::map<std::string, std::string>& properties() const override { return box_->properties(); }
    double inputDelaySeconds() const override { return config_.inputDelaySeconds; }
    double inputJitterSeconds() const override { return config_.inputJitterSeconds; }
    const PackageManagerOptions& packageManager() const override { return config_.packageManager; }
    bool rebootRefused() const override { return config_.faults.refuseReboot; }
    DeviceState& device() override { return box_->device(); }
    void recordEvent(nlohmann::json event) override {
        event["conn"] = connectionId_;
        box_->record(std::move(event));
    }
    void reboot() override { box_->reboot(); }
    void dropConnection() override {
        if (auto connection = connection_.lock()) connection->drop("dropped by the box");
    }

private:
    std::shared_ptr<Box> box_;
    std::weak_ptr<Connection> connection_;
    uint64_t connectionId_;
    BoxConfig config_;
};

// ---- streams ----

void Connection::onOpen(const adb::MessageHeader& header, std::span<const uint8_t> payload) {
    const uint32_t remote = header.arg0;
    if (remote == 0) return;
    const std::string service = cStringOf(payload);
    auto refuse = [&] {
        send(adb::A_CLSE, 0, remote, {});
        note({{"event", "open"}, {"service", service}, {"refused", true}});
    };
    if (config_.faults.refuseOpen && service.starts_with(*config_.faults.refuseOpen)) {
        note({{"event", "fault"}, {"name", "refuse-open"}});
        return refuse();
    }
    const bool isShell = service.starts_with("shell:") || service.starts_with("shell,");
    const bool isSync = service == "sync:";
    std::optional<StreamedInstallRequest> streamedInstall;
    if (config_.features.cmd) streamedInstall = parseStreamedInstall(payload, config_.features.abbExec);
    if ((!isShell && !isSync && !streamedInstall) || streams_.size() >= kMaxStreams) return refuse();

    auto stream = std::make_shared<Stream>();
    stream->localId = nextLocalId_++;
    if (nextLocalId_ == 0) nextLocalId_ = 1;
    stream->remoteId = remote;
    stream->service = service;
    stream->stallAcks = config_.faults.stallOkay && service.starts_with(*config_.faults.stallOkay);
    streams_[stream->localId] = stream;
    send(adb::A_OKAY, stream->localId, remote, {}, FaultMoment::openOkay);

    if (streamedInstall) {
        note({{"event", "install_stream"}, {"service", service}, {"size", streamedInstall->size}});
        BoxShellEnvironment environment(shared_from_this(), box_);
        stream->install = std::make_unique<InstallSession>(environment, std::move(*streamedInstall));
        if (stream->install->complete()) {
            stream->installFinishing = true;
            asio::co_spawn(socket_.get_executor(), finishInstall(shared_from_this(), stream), asio::detached);
        }
        return;
    }
    if (isSync) {
        SyncSession::Host host;
        host.root = box_->dataDir();
        host.diskFullAfterBytes = config_.faults.diskFullAfterBytes;
        BoxShellEnvironment storage(shared_from_this(), box_);
        if (auto free = freeStorage(storage)) {
            host.diskFullAfterBytes = std::min(host.diskFullAfterBytes.value_or(*free), *free);
        }
        host.workers = box_->files_;
        host.executor = socket_.get_executor();
        // The session is owned by the stream; an answer that waited for its file may come after
        // the connection has gone, and then goes nowhere.
        host.reply = [connection = weak_from_this(), weakStream = std::weak_ptr<Stream>(stream)](
                         std::span<const uint8_t> bytes) {
            auto self = connection.lock();
            auto target = weakStream.lock();
            if (!self || !target || target->closed) return;
            target->outbox.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            self->pump(target);
        };
        host.resume = [connection = weak_from_this(), weakStream = std::weak_ptr<Stream>(stream)] {
            auto self = connection.lock();
            auto target = weakStream.lock();
            if (self && target && !target->closed) self->resumeSync(target);
        };
        // Events may be recorded by a hand-over from the file workers after the connection has
        // ended; they must not keep the box alive from there.
        host.record = [box = std::weak_ptr<Box>(box_), id = id_](nlohmann::json event) {
            auto target = box.lock();
            if (!target) return;
            event["conn"] = id;
            target->record(std::move(event));
        };
        stream->sync = std::make_unique<SyncSession>(std::move(host));
        return;
    }
    const ShellService shellService = parseShellService(service);
    std::string command = shellService.command;
    // Without a command, or when asked, the command gets a terminal; with shell protocol v2 asked
    // for and offered, everything goes in packets.
    stream->shellProtocol = shellService.has("v2") && !config_.faults.noShellV2;
    stream->terminal = shellService.has("pty") || (command.empty() && !shellService.has("raw"));
    stream->input = std::make_shared<ShellInput>();
    // The plain service has no way to end standard input but closing the stream: a command of its
    // own gets an empty input, as on a device.
    if (!stream->shellProtocol && !stream->terminal) stream->input->close();
    stream->input->onTaken = [connection = weak_from_this(), weakStream = std::weak_ptr<Stream>(stream)] {
        auto self = connection.lock();
        auto target = weakStream.lock();
        if (!self || !target || target->closed || !target->okayOwed) return;
        if (target->input->queued() > kMaxQueuedShellInput) return;
        target->okayOwed = false;
        self->acknowledge(*target);
    };
    nlohmann::json opened = {{"event", "shell"}, {"command", command}};
    if (stream->shellProtocol) opened["protocol"] = "v2";
    if (stream->terminal) opened["pty"] = true;
    note(std::move(opened));
    if (config_.faults.muteShell && command.starts_with(*config_.faults.muteShell)) {
        // The stream breaks on the way while the command itself goes on, as when a box's shell
        // session dies: the command's output is never sent.
        note({{"event", "fault"}, {"name", "mute-shell"}});
        stream->closed = true;
        streams_.erase(stream->localId);
        send(adb::A_CLSE, stream->localId, remote, {});
        asio::co_spawn(socket_.get_executor(), runShell(shared_from_this(), stream, std::move(command)), asio::detached);
        return;
    }
    stream->shellRunning = true;
    asio::co_spawn(socket_.get_executor(), runShell(shared_from_this(), stream, std::move(command)),
                   asio::bind_cancellation_slot(stream->cancel.slot(), [](std::exception_ptr) {}));
}

void Connection::onWrite(const adb::MessageHeader& header, std::span<const uint8_t> payload) {
    auto it = streams_.find(header.arg1);
    if (it == streams_.end() || it->second->remoteId != header.arg0) return;
    auto stream = it->second;
    if (stream->sync && !stream->syncBacklog.empty()) {
        // The sync service is finishing a file. This piece waits in its receive buffer, and so
        // does its OKAY, so that a client never has more than one piece waiting here.
        stream->syncBacklog.push_back({receive_->lend(), payload, true});
        return;
    }
    if (stream->install) {
        // The package manager reads the package as it comes; the OKAY follows the write.
        stream->install->write(payload);
        acknowledge(*stream);
        if (stream->install->complete() && !stream->installFinishing) {
            stream->installFinishing = true;
            asio::co_spawn(socket_.get_executor(), finishInstall(shared_from_this(), stream), asio::detached);
        }
        return;
    }
    if (!stream->sync) {
        // Standard input of a shell command; its OKAY waits while the shell has much unread.
        feedShellInput(stream, payload);
        if (stream->closed) return;
        if (stream->input && stream->input->queued() > kMaxQueuedShellInput) stream->okayOwed = true;
        else acknowledge(*stream);
        pump(stream);
        return;
    }
    acknowledge(*stream);
    // A device acknowledges once the data is handed to its sync service, which writes it to disk
    // on its own; so the OKAY is queued first and the read loop hands the piece over afterwards.
    syncInput_ = stream;
}

void Connection::feedShellInput(const std::shared_ptr<Stream>& stream, std::span<const uint8_t> payload) {
    if (!stream->input) return;
    std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (!stream->shellProtocol) {
        stream->input->push(std::string(bytes));
        return;
    }
    std::string& buffer = stream->packetBuffer;
    buffer.append(bytes);
    while (buffer.size() >= kShellPacketHeader) {
        uint32_t length = 0;
        for (int k = 0; k < 4; ++k) length |= static_cast<uint32_t>(static_cast<uint8_t>(buffer[1 + k])) << (8 * k);
        if (length > kLargestShellPacket) {
            note({{"event", "shell_protocol_error"}, {"length", length}});
            stream->closed = true;
            send(adb::A_CLSE, stream->localId, stream->remoteId, {});
            streams_.erase(stream->localId);
            abandon(*stream);
            return;
        }
        if (buffer.size() < kShellPacketHeader + length) break;
        const auto kind = static_cast<uint8_t>(buffer[0]);
        std::string data = buffer.substr(kShellPacketHeader, length);
        buffer.erase(0, kShellPacketHeader + length);
        if (kind == kShellStdin) {
            stream->input->push(std::move(data));
        } else if (kind == kShellCloseStdin) {
            stream->input->close();
        } else if (kind == kShellWindowSize) {
            // "ROWSxCOLS,XPIXELSxYPIXELS"
            int rows = 0;
            int columns = 0;
            if (std::sscanf(data.c_str(), "%dx%d", &rows, &columns) == 2) {
                note({{"event", "window_size"}, {"rows", rows}, {"cols", columns}});
            }
        }
    }
}

asio::awaitable<void> Connection::writeShellOutput(std::shared_ptr<Stream> stream, uint8_t kind, std::string text) {
    if (stream->terminal) {
        // A terminal's output processing: one stream, and line breaks that return the carriage.
        kind = kShellStdout;
        std::string converted;
        converted.reserve(text.size() + text.size() / 8);
        for (char c : text) {
            if (c == '\n') converted += '\r';
            converted += c;
        }
        text = std::move(converted);
    }
    if (!stream->shellProtocol) co_return co_await writeToStream(std::move(stream), std::move(text));
    std::string packets;
    for (size_t at = 0; at < text.size(); at += kShellPacketData) {
        packets += shellPacket(kind, std::string_view(text).substr(at, kShellPacketData));
    }
    co_await writeToStream(std::move(stream), std::move(packets));
}

void Connection::acknowledge(Stream& stream) {
    if (stream.stallAcks) {
        if (!stallNoted_) note({{"event", "fault"}, {"name", "stall-okay"}, {"service", stream.service}});
        stallNoted_ = true;
        return;
    }
    send(adb::A_OKAY, stream.localId, stream.remoteId, {}, FaultMoment::writeAck);
}

void Connection::feedSync(const std::shared_ptr<Stream>& stream, std::span<const uint8_t> payload) {
    if (stream->closed || !stream->sync) return;
    // File data is written on a worker thread straight from this receive buffer, which stays
    // lent until then.
    Lease lease;
    LeaseSource lend = [&] {
        if (!lease) lease = receive_->lend();
        return lease;
    };
    const size_t taken = stream->sync->feed(payload, lend);
    if (taken < payload.size()) stream->syncBacklog.push_back({lend(), payload.subspan(taken), false});
    pump(stream);
}

void Connection::resumeSync(const std::shared_ptr<Stream>& stream) {
    auto& backlog = stream->syncBacklog;
    while (!backlog.empty() && !stream->closed && stream->sync && !stream->sync->waiting() &&
           !stream->sync->ended()) {
        auto& next = backlog.front();
        LeaseSource lend = [&next] { return next.lease; };
        const size_t taken = stream->sync->feed(next.bytes, lend);
        if (taken < next.bytes.size()) {
            next.bytes = next.bytes.subspan(taken);
            break;
        }
        if (next.okayOwed) acknowledge(*stream);
        backlog.pop_front();
    }
    // An ended session takes nothing more; its stream closes once its answers are out.
    if (stream->sync && stream->sync->ended()) backlog.clear();
    pump(stream);
}

void Connection::onOkay(const adb::MessageHeader& header) {
    auto it = streams_.find(header.arg1);
    if (it == streams_.end() || it->second->remoteId != header.arg0) return;
    auto stream = it->second;
    stream->awaitingOkay = false;
    pump(stream);
}

void Connection::onClose(const adb::MessageHeader& header) {
    auto it = streams_.find(header.arg1);
    // A zero sender id is what old clients send for any close.
    if (it == streams_.end() || (header.arg0 != 0 && it->second->remoteId != header.arg0)) return;
    auto stream = it->second;
    streams_.erase(it);
    abandon(*stream);
}

void Connection::pump(const std::shared_ptr<Stream>& stream) {
    Stream& s = *stream;
    if (s.closed || closed_ || s.awaitingOkay) return;
    if (s.outPos < s.outbox.size()) {
        // One WRTE in flight per stream: the next piece waits for the client's OKAY.
        const size_t n = std::min<size_t>(maxData_, s.outbox.size() - s.outPos);
        send(adb::A_WRTE, s.localId, s.remoteId,
             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.outbox.data()) + s.outPos, n),
             FaultMoment::firstWrite);
        s.outPos += n;
        s.awaitingOkay = true;
        if (s.outPos == s.outbox.size()) {
            s.outbox.clear();
            s.outPos = 0;
            for (auto& waiter : std::exchange(s.drained, {})) waiter->succeed(true);
        }
        return;
    }
    // A sync session ends by itself (QUIT, a failure); an answer that waits for its file must go
    // out before the stream closes.
    const bool ending = s.closeWhenDrained || (s.sync && s.sync->ended());
    if (ending && !(s.sync && s.sync->waiting())) {
        s.closed = true;
        send(adb::A_CLSE, s.localId, s.remoteId, {});
        streams_.erase(s.localId);
        abandon(s);
    }
}

void Connection::abandon(Stream& stream) {
    stream.closed = true;
    if (stream.shellRunning) {
        stream.shellRunning = false;
        stream.cancel.emit(asio::cancellation_type::all);
    }
    for (auto& waiter : std::exchange(stream.drained, {})) waiter->succeed(false);
    stream.sync.reset();
    stream.syncBacklog.clear();
}

void Connection::closeAllStreams() {
    auto streams = std::exchange(streams_, {});
    for (auto& [id, stream] : streams) abandon(*stream);
}

asio::awaitable<void> Connection::writeToStream(std::shared_ptr<Stream> stream, std::string data) {
    if (data.empty() || stream->closed || closed_) co_return;
    stream->outbox.append(data);
    pump(stream);
    if (stream->outbox.empty() || stream->closed) co_return;
    auto waiter = platform::OneShot<bool>::make();
    stream->drained.push_back(waiter);
    co_await waiter->wait();
}

asio::awaitable<void> Connection::finishInstall(std::shared_ptr<Connection> self, std::shared_ptr<Stream> stream) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    BoxShellEnvironment environment(self, self->box_);
    const PackageManagerOptions& options = environment.packageManager();
    // A device goes on installing when the client has gone; only the verdict is lost then.
    co_await sleepSeconds(options.installSeconds);
    if (options.dropConnection) environment.dropConnection();
    PackageInstall installation = stream->install->finish(environment);
    environment.recordEvent(std::move(installation.event));
    co_await self->writeToStream(stream, installation.verdict + "\n");
    if (!stream->closed && !self->closed_) {
        stream->closeWhenDrained = true;
        self->pump(stream);
    }
}

asio::awaitable<void> Connection::runShell(std::shared_ptr<Connection> self, std::shared_ptr<Stream> stream,
                                           std::string command) {
    // The command starts after the OKAY for its OPEN is on its way, as on a device.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    BoxShellEnvironment environment(self, self->box_);
    Shell shell(environment);
    int status = -1;
    std::string failure;
    // g++ 12 destroys a lambda twice when it is converted to a std::function argument inside a
    // co_await expression, so the output callback is a named object.
    Shell::Output output = [self, stream](std::string text) {
        return self->writeShellOutput(stream, kShellStdout, std::move(text));
    };
    Shell::Output errors = [self, stream](std::string text) {
        return self->writeShellOutput(stream, kShellStderr, std::move(text));
    };
    try {
        if (stream->terminal && command.empty()) status = co_await shell.interact(std::move(output), stream->input);
        else status = co_await shell.run(command, std::move(output), std::move(errors), stream->input);
    } catch (const std::exception& e) {
        if (!platform::isCancellation(std::current_exception())) failure = e.what();
    }
    stream->shellRunning = false;
    nlohmann::json done = {{"event", "shell_exit"}, {"command", command}, {"status", status}};
    if (!failure.empty()) done["error"] = failure;
    self->note(std::move(done));
    if (stream->shellProtocol && !stream->closed && !self->closed_) {
        const char exitStatus = static_cast<char>(status & 0xFF);
        co_await self->writeToStream(stream, shellPacket(kShellExit, std::string_view(&exitStatus, 1)));
    }
    if (!stream->closed && !self->closed_) {
        stream->closeWhenDrained = true;
        self->pump(stream);
    }
}

}  // namespace kestro::tvbox
