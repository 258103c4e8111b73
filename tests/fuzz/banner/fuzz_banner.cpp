// The banner parser and the sync response framing take whatever a device sends.
#include "adb/banner.h"
#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    auto model = kestro::adb::bannerModel(bytes);
    // A model is always a piece of the banner itself.
    if (model && std::string_view(reinterpret_cast<const char*>(data), size).find(*model) == std::string_view::npos)
        __builtin_trap();
    auto text = kestro::platform::decodeUTF8Lossy(bytes);
    auto span = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (!kestro::platform::isValidUTF8(span)) __builtin_trap();
    return 0;
}
