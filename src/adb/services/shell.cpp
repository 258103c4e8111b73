#include "adb/services/shell.h"

#include "adb/connection.h"
#include "adb/services/collected_data.h"
#include "adb/stream.h"
#include "platform/durations.h"
#include "platform/tasks.h"
#include "platform/utf8.h"

namespace kestro::adb {

namespace {
// Where text may be cut without splitting a character: the first lead byte at or after `at`.
size_t characterStart(const std::string& text, size_t at) {
    while (at < text.size() && (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80) ++at;
    return at;
}
}  // namespace

bool CollectedData::append(std::span<const uint8_t> chunk) {
    // A large output gets its room at once rather than by doubling, which would copy it again and
    // again and hold two copies of it at the end. Room that is never written costs no memory.
    constexpr size_t kLargeOutput = 64 * 1024;
    if (text_.size() + chunk.size() > kLargeOutput && text_.capacity() < capacity_) text_.reserve(capacity_ + 4);
    decoder_.decode(chunk, text_);
    if (text_.size() < capacity_) return true;
    if (whenFull_ == WhenFull::dropOldest) {
        text_.erase(0, characterStart(text_, text_.size() - capacity_ / 2));
        return true;
    }
    size_t cut = capacity_;  // the last character that fits whole
    while (cut > 0 && (static_cast<uint8_t>(text_[cut]) & 0xC0) == 0x80) --cut;
    text_.resize(cut);
    return false;
}

namespace {
asio::awaitable<void> closeQuietly(std::shared_ptr<ADBStream> stream) { co_await stream->close(); }

asio::awaitable<void> readUntilDone(std::shared_ptr<ADBStream> stream, std::shared_ptr<CollectedData> collected,
                                    std::function<bool(const std::string&)> stopWhen) {
    for (;;) {
        auto chunk = co_await stream->readChunk();
        if (!chunk) co_return;
        bool hasRoom = collected->append(*chunk);
        if (!hasRoom) co_return;
        if (stopWhen && stopWhen(collected->string())) co_return;
    }
}

asio::awaitable<void> closeAtDeadline(std::shared_ptr<ADBStream> stream, double timeout) {
    try {
        co_await platform::sleepFor(timeout);
    } catch (...) {
        co_return;  // cut short because the reader finished first
    }
    co_await stream->close();
}

asio::awaitable<void> collect(std::shared_ptr<ADBStream> stream, std::shared_ptr<CollectedData> collected, double timeout,
                              std::function<bool(const std::string&)> stopWhen) {
    platform::TaskGroup<void> group(co_await asio::this_coro::executor);
    group.add(readUntilDone(stream, collected, std::move(stopWhen)));
    group.add(closeAtDeadline(stream, timeout));
    co_await group.next();
    // The timer stops at once; the reader stops when the stream ends, which the timer's close or
    // the caller's cancellation hook brings about.
    group.cancelAll();
    co_await group.waitAll();
}
}  // namespace

asio::awaitable<std::string> shell(std::shared_ptr<ADBConnection> connection, std::string command, double timeout,
                                   std::function<bool(const std::string&)> stopWhen, CollectedData output) {
    platform::toNanoseconds(timeout);  // a bad deadline is the caller's error, before anything is sent
    auto stream = co_await connection->open("shell:" + command);
    auto collected = co_await collectStreamOutput(std::move(connection), std::move(stream), timeout,
                                                  std::move(stopWhen), std::move(output));
    co_return collected;
}

asio::awaitable<std::string> collectStreamOutput(std::shared_ptr<ADBConnection> connection,
                                                 std::shared_ptr<ADBStream> stream, double timeout,
                                                 std::function<bool(const std::string&)> stopWhen, CollectedData output) {
    platform::toNanoseconds(timeout);
    auto collected = std::make_shared<CollectedData>(std::move(output));
    // The close outlives a cancelled caller, so it runs as work of the connection.
    std::function<void()> closeOnCancel = [connection, stream] { connection->spawn(closeQuietly(stream)); };
    auto collecting = collect(stream, collected, timeout, std::move(stopWhen));
    co_await platform::withCancellationHook<void>(std::move(collecting), std::move(closeOnCancel));
    co_await stream->close();
    collected->finish();
    co_return collected->take();
}

asio::awaitable<void> sendKeyEvent(std::shared_ptr<ADBConnection> connection, int keyCode) {
    co_await shell(std::move(connection), "input keyevent " + std::to_string(keyCode), platform::durations().keyEvent);
}

}  // namespace kestro::adb
