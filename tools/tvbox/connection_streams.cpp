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

namespace kestro::tvbox {

namespace {

constexpr size_t kMaxStreams = 512;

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
    const bool isShell = service.starts_with("shell:");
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
    std::string command = service.substr(6);
    note({{"event", "shell"}, {"command", command}});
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
    acknowledge(*stream);
    if (!stream->sync) {
        // Input to a shell command is read and dropped: the box's commands take no input.
        pump(stream);
        return;
    }
    // A device acknowledges once the data is handed to its sync service, which writes it to disk
    // on its own; so the OKAY is queued first and the read loop hands the piece over afterwards.
    syncInput_ = stream;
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
    Shell::Output output = [self, stream](std::string text) { return self->writeToStream(stream, std::move(text)); };
    try {
        status = co_await shell.run(command, std::move(output));
    } catch (const std::exception& e) {
        if (!platform::isCancellation(std::current_exception())) failure = e.what();
    }
    stream->shellRunning = false;
    nlohmann::json done = {{"event", "shell_exit"}, {"command", command}, {"status", status}};
    if (!failure.empty()) done["error"] = failure;
    self->note(std::move(done));
    if (!stream->closed && !self->closed_) {
        stream->closeWhenDrained = true;
        self->pump(stream);
    }
}

}  // namespace kestro::tvbox
