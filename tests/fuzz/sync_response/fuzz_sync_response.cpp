// Feeds arbitrary bytes to the sync response reader as a device's stream would carry them: cut
// into WRTE payloads of varying sizes, some queued before the reader asks and some handed to it
// while it waits, then the end of the stream. Beyond not crashing, the outcome must be the one the
// framing prescribes for the bytes as a whole, wherever they were cut, and whatever follows the
// response must stay in the stream for the next read.
//
// Input: byte 0 seeds the cutting; the rest is the stream.
#include "adb/error.h"
#include "adb/services/sync.h"
#include "adb/stream.h"
#include "platform/utf8.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {
using namespace kestro;
using adb::Bytes;

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "sync_response: %s\n", what);
    std::abort();
}

struct Outcome {
    bool finished = false;
    std::optional<adb::SyncResponse> response;
    std::string error;  // the error's text when the read failed
    Bytes rest;         // what the stream still held afterwards
};

asio::awaitable<void> readResponseAndRest(std::shared_ptr<adb::ADBStream> stream, Outcome* outcome) {
    try {
        outcome->response = co_await adb::readSyncResponse(stream);
    } catch (const adb::ADBError& error) {
        outcome->error = error.text();
    }
    for (;;) {
        auto chunk = co_await stream->readChunk();
        if (!chunk) break;
        outcome->rest.insert(outcome->rest.end(), chunk->begin(), chunk->end());
    }
    outcome->finished = true;
}

// What the framing prescribes for the whole byte stream.
Outcome expectedFor(std::span<const uint8_t> bytes) {
    Outcome expected;
    expected.finished = true;
    if (bytes.size() < 8) {
        expected.error = "流已关闭";  // the stream ended inside the header; its bytes are used up
        return expected;
    }
    uint32_t length = adb::uint32LE(bytes, 4);
    if (length > 1048576) {
        expected.error = "回包过大";
        expected.rest.assign(bytes.begin() + 8, bytes.end());
        return expected;
    }
    if (bytes.size() - 8 < length) {
        expected.error = "流已关闭";
        return expected;
    }
    expected.response = adb::SyncResponse{platform::decodeUTF8Lossy(bytes.first(4)),
                                          platform::decodeUTF8Lossy(bytes.subspan(8, length))};
    expected.rest.assign(bytes.begin() + 8 + length, bytes.end());
    return expected;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint32_t seed = data[0] * 2654435761u + 1;
    std::span<const uint8_t> bytes(data + 1, size - 1);

    asio::io_context io;
    auto stream = std::make_shared<adb::ADBStream>(1, std::weak_ptr<adb::ADBConnection>());
    Outcome outcome;
    asio::co_spawn(io, readResponseAndRest(stream, &outcome), [](std::exception_ptr e) {
        check(!e, "the reader raised something other than ADBError");
    });
    for (size_t at = 0; at < bytes.size();) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = std::min<size_t>(bytes.size() - at, 1 + (seed >> 16) % 13);
        stream->deliver(Bytes(bytes.begin() + at, bytes.begin() + at + piece));
        at += piece;
        if (seed & 0x100) io.poll();  // sometimes the reader is already waiting for this piece
    }
    stream->closeStream();
    io.run();

    Outcome expected = expectedFor(bytes);
    check(outcome.finished, "the reader did not finish after the end of the stream");
    check(outcome.error == expected.error, "wrong error");
    check(outcome.response.has_value() == expected.response.has_value(), "response where none was due, or none");
    if (outcome.response) {
        check(outcome.response->id == expected.response->id, "wrong id");
        check(outcome.response->message == expected.response->message, "wrong message");
    }
    check(outcome.rest == expected.rest, "the bytes after the response were not kept as they were");
    return 0;
}
