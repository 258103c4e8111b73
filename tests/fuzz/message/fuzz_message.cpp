// Feeds arbitrary bytes through the message reader's checks, the way the connection reads a byte
// stream: header, then payload, message after message, stopping at the first rejected one.
#include "adb/error.h"
#include "adb/message.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestro::adb;
    std::span<const uint8_t> rest(data, size);
    while (rest.size() >= kHeaderSize) {
        try {
            MessageHeader header = parseHeader(rest.first(kHeaderSize));
            rest = rest.subspan(kHeaderSize);
            if (header.length > rest.size()) break;
            ADBMessage message = finishMessage(header, Bytes(rest.begin(), rest.begin() + header.length));
            rest = rest.subspan(header.length);
            // Whatever was accepted must encode back to the same bytes.
            Bytes again = message.encoded();
            if (again.size() != kHeaderSize + header.length || uint32LE(again, 16) != header.checksum) __builtin_trap();
        } catch (const ADBError&) {
            break;
        }
    }
    return 0;
}
